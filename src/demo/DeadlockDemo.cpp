// deadlock-demo: one window, two buttons. "TThread (Deadlocks)" starts ten thread pairs through
// the plain Synchronize and can freeze the window for good; "TSafeSyncThread (No Deadlock)"
// starts ten pairs through SafeSynchronize, which always end.
//
// Started plainly it reads no options and writes nothing. `--explain` has it watch itself and
// tell, on standard error, why it froze; `--trace FILE` also leaves the trace in FILE (see
// FreezeExplainer.h). Any other argument: a usage message and exit status 2.
//
// Start-up order: the units' start-up code (the platform's, then SafeSyncThread's, which makes
// SafeSyncLock) runs before main; then the application object, the window, and the loop until
// the window closes. Threads still running at exit end with the process. Without a display the
// program says so in one line, points to the headless lab, and exits with status 1.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <optional>
#include <system_error>

#include "demo/DeadlockForm.h"
#include "demo/FreezeExplainer.h"
#include "platform/forms/Forms.h"
#include "platform/process/ErrorLine.h"

namespace {

// One line and exit status 1, allocating nothing: memory has most likely run out. No destructor
// runs, which could wait for threads that will never end.
[[noreturn]] void SayWhyItCannotRun() noexcept {
  const char* Why = "an unknown error";
  const char* Detail = "";
  try {
    throw;
  } catch (const std::bad_alloc&) {
    Why = "out of memory";
  } catch (const std::system_error& E) {
    const bool NoThread = E.code() == std::errc::resource_unavailable_try_again;
    Why = NoThread ? "cannot start the thread that watches the window: " : "";
    Detail = E.what();
  } catch (const std::exception& E) {
    Why = E.what();
  } catch (...) {
  }
  WriteErrorLine({"deadlock-demo: ", Why, Detail});
  std::_Exit(1);
}

}  // namespace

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
  try {
    Application->Initialize();
    std::optional<TFreezeExplainer> Explainer;
    if (Options.Explain) Explainer.emplace(Options.TracePath);
    Application->MainFormOnTaskbar = true;
    Application->CreateForm(Form1);
    Application->Run();
  } catch (...) {
    SayWhyItCannotRun();  // the window could not be set up (an error in it shows in its box)
  }
  return 0;
}
