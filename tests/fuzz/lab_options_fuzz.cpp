// Feeds arbitrary command lines to the lab's option parser: it must take or refuse each without
// crashing or hanging; what it takes is within the documented ranges, and what it refuses it
// says in one line.
#include <cstddef>
#include <cstdint>
#include <string>

#include "ArgvFromBytes.h"
#include "lab/LabOptions.h"
#include "lab/Picture.h"

namespace {

bool InRange(long Value, long Low, long High) { return Value >= Low && Value <= High; }

bool Sound(const TLabOptions& O) {
  if (!InRange(O.Clicks, 1, 1000000) || !InRange(O.IntervalMs, 0, 3600000) ||
      !InRange(O.Pairs, 1, 5000) || !InRange(O.Trials, 1, 1000000) ||
      !InRange(O.WatchdogMs, 50, 3600000))
    return false;
  for (const std::string& P : O.Pictures)
    if (!PictureFormatKnown(P) || FakePathCheck(P, "--picture")) return false;
  if (!O.DrawTrace.empty()) return !O.Pictures.empty() && O.TracePath.empty() && !O.Json;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
  const TArgvFromBytes Args("deadlock-lab", Data, Size);
  const TParseResult R = ParseLabOptions(Args.Argc(), Args.Argv(), &FakePathCheck);
  if (R.Options) {
    if (R.ExitCode != 0 || !R.Message.empty() || !Sound(*R.Options)) __builtin_trap();
  } else if (R.ExitCode == 0) {
    if (R.Message.find("deadlock-lab") == std::string::npos) __builtin_trap();  // the help
  } else if (R.ExitCode != 2 || !IsOneUsageLine(R.Message, "deadlock-lab")) {
    __builtin_trap();
  }
  return 0;
}
