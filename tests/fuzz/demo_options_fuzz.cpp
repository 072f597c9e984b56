// Feeds arbitrary command lines to deadlock-demo's option parser: it must take or refuse each
// without crashing; what it takes is one of the program's ways to run, and what it refuses it
// names in one line.
#include <cstddef>
#include <cstdint>
#include <string>

#include "ArgvFromBytes.h"
#include "demo/DemoOptions.h"

namespace {

bool Sound(const TDemoOptions& O) {
  if (O.Help) return true;
  if (!O.TracePath.empty() && (!O.Explain || FakePathCheck(O.TracePath, "--trace"))) return false;
  return O.Window || O.Explain;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
  const TArgvFromBytes Args("deadlock-demo", Data, Size);
  TDemoOptions Options;
  std::string Problem;
  if (ParseDemoOptions(Args.Argc(), Args.Argv(), Options, Problem, &FakePathCheck)) {
    if (!Problem.empty() || !Sound(Options)) __builtin_trap();
  } else if (!IsOneUsageLine("deadlock-demo: " + Problem + " (see --help)\n", "deadlock-demo") ||
             Problem.empty()) {
    __builtin_trap();
  }
  return 0;
}
