// deadlock-demo: one window, two buttons. "TThread (Deadlocks)" starts ten thread pairs through
// the plain Synchronize and can freeze the window for good; "TSafeSyncThread (No Deadlock)"
// starts ten pairs through SafeSynchronize, which always end.
//
// Started plainly it reads no options and writes nothing. `--explain` has it watch itself and
// tell, on standard error, why it froze; `--trace FILE` also leaves the trace in FILE (see
// FreezeExplainer.h). `--help`: the usage on standard output, exit status 0. Any other argument,
// or a trace file that cannot be written: the usage on standard error and exit status 2; a trace
// that fails as it is written at the end: exit status 1.
//
// Start-up order: the units' start-up code (the platform's, then SafeSyncThread's, which makes
// SafeSyncLock) runs before main; then the application object, the window, and the loop until
// the window closes. Threads still running at exit end with the process. Without a display the
// program says so in one line, points to the headless lab, and exits with status 1.
#include <cstdio>
#include <optional>
#include <string>

#include "demo/DeadlockForm.h"
#include "demo/FreezeExplainer.h"
#include "platform/forms/Forms.h"

namespace {

constexpr const char* kUsage =
    "usage: deadlock-demo [--explain] [--trace FILE]\n"
    "  --explain     when the window freezes, tell why on standard error\n"
    "  --trace FILE  also write the trace up to the freeze (or the end) to FILE,\n"
    "                in the Chrome trace event format; implies --explain\n"
    "  --help        print this and exit\n"
    "Exit status: 0 the window was closed; 1 no display, a lost display connection, or a trace\n"
    "that could not be written; 2 bad usage. A frozen window never exits on its own.\n";

}  // namespace

int main(int Argc, char** Argv) {
  TDemoOptions Options;
  std::string Problem;
  const bool Parsed = ParseDemoOptions(Argc, Argv, Options, Problem);
  if (!Parsed || Options.Help) {
    if (!Problem.empty()) std::fprintf(stderr, "deadlock-demo: %s\n", Problem.c_str());
    std::fputs(kUsage, Parsed ? stdout : stderr);
    return Parsed ? 0 : 2;
  }
  Application->NoDisplayHint =
      "run deadlock-lab --kind plain --order source-first to see it headless";
  Application->Initialize();
  std::optional<TFreezeExplainer> Explainer;
  if (Options.Explain) Explainer.emplace(Options.TracePath);
  Application->MainFormOnTaskbar = true;
  Application->CreateForm(Form1);
  Application->Run();
  if (Explainer && !Explainer->WriteFinalTrace()) return 1;
  return 0;
}
