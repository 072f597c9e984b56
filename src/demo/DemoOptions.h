// deadlock-demo's command line: nothing, or `--explain`, `--trace FILE` (which implies --explain),
// `--no-window` (with them: no explanation window); `--help` or `-h`. The explanation window is a
// program of its own, safesync-explain (explain/ExplanationWindow.h).
//
// ParseDemoOptions is a pure function of its arguments apart from CheckPath, which the program
// gives the real check (watch/TracePath.h: it makes and removes a file to prove one can be
// written); any thread.
#pragma once

#include <optional>
#include <string>

struct TDemoOptions {
  bool Help = false;  // --help or -h: the usage on standard output, exit status 0
  bool Explain = false;
  bool Window = true;
  std::string TracePath;
};

// Why the trace file Path, given to Option, cannot be written; nothing if it can.
using TDemoPathCheck = std::optional<std::string> (*)(const std::string& Path,
                                                      const std::string& Option);

// Argv[0] is the program's name. False for anything the program does not take, with Problem the
// one line that says what (no line break in it): the argument it does not know, the value an
// option lacks, the option that does nothing here, or why the trace file cannot be written.
bool ParseDemoOptions(int Argc, const char* const* Argv, TDemoOptions& Options,
                      std::string& Problem, TDemoPathCheck CheckPath);
bool ParseDemoOptions(int Argc, const char* const* Argv, TDemoOptions& Options,
                      std::string& Problem);  // with TracePathProblem

// The usage, for --help.
extern const char* const kDemoUsage;
