// Feeds arbitrary command lines to safesync-explain's option parser: it must take or refuse each
// without crashing; what it takes names one path to show (or asks for the usage), and what it
// refuses it names in one line.
#include <cstddef>
#include <cstdint>
#include <string>

#include "ArgvFromBytes.h"
#include "explain/ExplainOptions.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
  const TArgvFromBytes Args("safesync-explain", Data, Size);
  TExplainOptions Options;
  std::string Problem;
  if (ParseExplainOptions(Args.Argc(), Args.Argv(), Options, Problem)) {
    if (!Problem.empty() || (!Options.Help && Options.Path.empty())) __builtin_trap();
  } else if (!IsOneUsageLine("safesync-explain: " + Problem + " (see --help)\n",
                             "safesync-explain") ||
             Problem.empty()) {
    __builtin_trap();
  }
  return 0;
}
