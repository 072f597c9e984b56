// deadlock-demo: one window, two buttons. "TThread (Deadlocks)" starts ten thread pairs through
// the plain Synchronize and can freeze the window for good; "TSafeSyncThread (No Deadlock)"
// starts ten pairs through SafeSynchronize, which always end.
//
// Started plainly it reads no options and writes nothing, unless sent SIGQUIT: then it writes
// what every thread is doing to standard error and goes on (watch/DumpOnDemand.h). `--explain`
// has it watch itself and
// tell, on standard error, why it froze; `--trace FILE` also leaves the trace in FILE (see
// FreezeExplainer.h). Any other argument: a usage message and exit status 2.
//
// Start-up order: the units' start-up code (the platform's, then SafeSyncThread's, which makes
// SafeSyncLock) runs before main; then the application object, the window, and the loop until
// the window closes. Threads still running at exit end with the process. Without a display the
// program says so in one line, points to the headless lab, and exits with status 1.
#include <cstdio>
#include <exception>
#include <optional>

#include "demo/DeadlockForm.h"
#include "demo/FreezeExplainer.h"
#include "platform/forms/Forms.h"
#include "platform/threads/Diagnostics.h"
#include "watch/DumpOnDemand.h"
#include "watch/ThreadRoster.h"

int main(int Argc, char** Argv) {
  TDemoOptions Options;
  if (!ParseDemoOptions(Argc, Argv, Options)) {
    std::fprintf(stderr,
                 "usage: deadlock-demo [--explain] [--trace FILE]\n"
                 "  --explain     when the window freezes, tell why on standard error\n"
                 "  --trace FILE  also write the trace up to the freeze (or the end) to FILE,\n"
                 "                in the Chrome trace event format; implies --explain\n");
    return 2;
  }
  Application->NoDisplayHint =
      "run deadlock-lab --kind plain --order source-first to see it headless";
  // Before any worker exists: the roster that the dump lists them from sees every one.
  SetThreadObserver(&ObserveThreadInRoster);
  // Without a thread or a pipe for it, the window still works; it only cannot answer SIGQUIT.
  std::optional<TDumpOnDemand> Dump;
  try {
    Dump.emplace("deadlock-demo");
  } catch (const std::exception& E) {
    std::fprintf(stderr, "deadlock-demo: no dump on SIGQUIT: %s\n", E.what());
  }
  Application->Initialize();
  std::optional<TFreezeExplainer> Explainer;
  if (Options.Explain) Explainer.emplace(Options.TracePath);
  Application->MainFormOnTaskbar = true;
  Application->CreateForm(Form1);
  Application->Run();
  return 0;
}
