/*
 * Reads the command line in one left-to-right pass that writes straight into Options, then applies
 * the rules that concern the line as a whole. The four-argument form only supplies
 * TracePathProblem as the path check and shares the rest. A refusal ends the parse at once, so
 * after a false result Options may already be partly filled.
 */
#include "demo/DemoOptions.h"

#include <cstring>

#include "platform/options/OptionParsing.h"
#include "watch/TracePath.h"

const char* const kDemoUsage =
    "usage: deadlock-demo [--explain] [--trace FILE] [--no-window]\n"
    "  --explain     when the window freezes, tell why: on standard error, and in\n"
    "                a second window that can also end the frozen program\n"
    "  --trace FILE  also write the trace up to the freeze (or the end) to FILE,\n"
    "                in the Chrome trace event format; implies --explain\n"
    "  --no-window   with --explain or --trace: no second window, standard error\n"
    "                only\n"
    "  --help        print this and exit\n"
    "Exit status: 0 the window was closed; 1 no display, a lost display connection, or a trace\n"
    "that could not be written; 2 bad usage. A frozen window never exits on its own.\n";

using safesync::option_internal::Is;
using safesync::option_internal::Refuse;

bool ParseDemoOptions(int Argc, const char* const* Argv, TDemoOptions& Options,
                      std::string& Problem) {
  return ParseDemoOptions(Argc, Argv, Options, Problem, &TracePathProblem);
}

bool ParseDemoOptions(int Argc, const char* const* Argv, TDemoOptions& Options,
                      std::string& Problem, TDemoPathCheck CheckPath) {
  bool Traced = false;
  for (int I = 1; I < Argc; ++I) {
    const char* Arg = Argv[I];
    if (Is(Arg, "--help") || Is(Arg, "-h")) {
      Options.Help = true;
    } else if (Is(Arg, "--explain")) {
      Options.Explain = true;
    } else if (Is(Arg, "--no-window")) {
      Options.Window = false;
    } else if (Is(Arg, "--trace")) {
      // The next argument is taken whatever it looks like: `--trace --help` makes --help the file
      // name and asks for no usage.
      if (I + 1 >= Argc) return Refuse(Problem, "--trace needs a FILE");
      Traced = true;
      Options.TracePath = Argv[++I];
    } else if (std::strncmp(Arg, "--trace=", 8) == 0) {
      Traced = true;
      // Skips the eight characters of "--trace="; a bare `--trace=` leaves an empty path, which
      // still counts as traced and goes to CheckPath.
      Options.TracePath = Arg + 8;
    } else {
      return Refuse(Problem, std::string("'") + Arg + "' is not an argument deadlock-demo takes");
    }
  }
  // Done after the loop, so a repeated --trace has just its last path checked, and --no-window may
  // stand before or after it.
  if (Traced) {
    Options.Explain = true;
    if (const std::optional<std::string> Why = CheckPath(Options.TracePath, "--trace"))
      return Refuse(Problem, *Why);
  }
  if (!Options.Window && !Options.Explain && !Options.Help)
    return Refuse(Problem, "--no-window says something only with --explain or --trace");
  return true;
}
