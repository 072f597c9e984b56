/*
 * Reads the arguments in one pass and stops at the first one it refuses. Options is filled along
 * the way, so after a refusal it may already hold values from earlier arguments. Whether a path is
 * missing can only be judged after the loop, because --help makes the path optional wherever it
 * stands.
 */
#include "explain/ExplainOptions.h"

#include "platform/options/OptionParsing.h"

const char* const kExplainUsage =
    "usage: safesync-explain FREEZE-DIR\n"
    "       safesync-explain TRACE.json\n"
    "Shows why a program froze: what froze, the wait that can never end and the held\n"
    "request it needs, and a timeline of the last moments, with buttons to save the\n"
    "trace and the diagnosis.\n"
    "  FREEZE-DIR  a folder a frozen program left for this viewer (it starts the viewer\n"
    "              itself), or such a folder kept, which is only read\n"
    "  TRACE.json  a trace a program wrote (deadlock-demo --trace, deadlock-lab --trace)\n"
    "  --          what follows is the path, even if it begins with '-'\n"
    "  --help      print this and exit\n"
    "Exit status: 0 the window was closed; 1 no display, or a trace or diagnosis that\n"
    "cannot be read; 2 bad usage, or a folder that was not made for a freeze.\n";

using safesync::option_internal::Is;
using safesync::option_internal::Refuse;

bool ParseExplainOptions(int Argc, const char* const* Argv, TExplainOptions& Options,
                         std::string& Problem) {
  bool Paths = false, AfterDashes = false;
  for (int I = 1; I < Argc; ++I) {
    const char* Arg = Argv[I];
    if (!AfterDashes && Is(Arg, "--")) {
      // Only the first "--" ends the options: given "-- --", the second one is taken as the path.
      AfterDashes = true;
    } else if (!AfterDashes && (Is(Arg, "--help") || Is(Arg, "-h"))) {
      Options.Help = true;
    } else if (!AfterDashes && Arg[0] == '-' && Arg[1] != '\0') {
      // A lone "-" does not get here, since its second character is the terminator; it is taken as
      // a path.
      return Refuse(Problem, std::string("'") + Arg + "' is not an option safesync-explain takes");
    } else if (Paths) {
      // Tested before the empty argument, so an empty second path is reported as one too many.
      return Refuse(Problem,
                    std::string("takes one FREEZE-DIR or TRACE.json, not also '") + Arg + "'");
    } else if (Arg[0] == '\0') {
      return Refuse(Problem, "the FREEZE-DIR or TRACE.json is empty");
    } else {
      Paths = true;
      Options.Path = Arg;
    }
  }
  if (!Paths && !Options.Help) return Refuse(Problem, "needs a FREEZE-DIR or a TRACE.json");
  return true;
}
