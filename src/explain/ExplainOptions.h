// safesync-explain's command line: one FREEZE-DIR or TRACE.json (after `--` it may begin with a
// '-'), or `--help` / `-h`.
//
// ParseExplainOptions is a pure function of its arguments (it looks at no file); any thread.
#pragma once

#include <string>

struct TExplainOptions {
  bool Help = false;  // --help or -h: the usage on standard output, exit status 0
  std::string Path;   // the freeze folder or the trace file to show
};

// Argv[0] is the program's name. False for anything the program does not take, with Problem the
// one line that says what (no line break in it): an option it does not know, no path, more than
// one path, or an empty one.
bool ParseExplainOptions(int Argc, const char* const* Argv, TExplainOptions& Options,
                         std::string& Problem);

// The usage, for --help.
extern const char* const kExplainUsage;
