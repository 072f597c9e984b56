// safesync-explain: the explanation window of a frozen program, as a program of its own.
//
//   safesync-explain FREEZE-DIR   what a frozen program left for it (the program starts it
//                                 itself, ExplanationLauncher.h), or such a folder kept
//   safesync-explain TRACE.json   a trace a program wrote, with its record of the freeze if any
//
// It reads only what it is given, and removes only the files of a folder its parent, the frozen
// program, handed to it (ExplanationSource.h says which folders are taken, read or refused).
// Exit status: 0 once the window is closed or for --help; 1 a trace or a diagnosis that cannot
// be read (one line, as deadlock-lab --draw says it), or no display; 2 bad usage, or a folder not
// made for a freeze (one line, and nothing in it touched).
#include <unistd.h>

#include <cstdio>
#include <string>

#include "explain/ExplainOptions.h"
#include "explain/ExplanationSource.h"
#include "explain/ExplanationWindow.h"

int main(int Argc, char** Argv) {
  TExplainOptions Options;
  std::string Problem;
  if (!ParseExplainOptions(Argc, Argv, Options, Problem)) {
    std::fprintf(stderr, "safesync-explain: %s (see --help)\n", Problem.c_str());
    return 2;
  }
  if (Options.Help) return std::fputs(kExplainUsage, stdout) < 0 ? 1 : 0;
  TExplanation Explanation;
  switch (OpenExplanation(Options.Path, ::getppid(), Explanation, Problem)) {
    case TOpened::Opened:
      break;
    case TOpened::NotAFreeze:
      std::fprintf(stderr, "safesync-explain: %s\n", Problem.c_str());
      return 2;
    case TOpened::Unreadable:
      std::fprintf(stderr, "safesync-explain: %s\n", Problem.c_str());
      return 1;
  }
  return RunExplanationWindow(Argc, Argv, std::move(Explanation));
}
