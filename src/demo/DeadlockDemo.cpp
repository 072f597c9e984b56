// deadlock-demo: one window, two buttons. "TThread (Deadlocks)" starts ten thread pairs through
// the plain Synchronize and can freeze the window for good; "TSafeSyncThread (No Deadlock)"
// starts ten pairs through SafeSynchronize, which always end.
//
// Started plainly it reads no options and writes nothing, unless sent SIGQUIT: then it writes
// what every thread is doing to standard error and goes on (watch/DumpOnDemand.h). `--explain`
// has it watch itself and tell why it froze, on standard error and in a second window, the program
// safesync-explain that it starts next to itself (explain/ExplanationWindow.h); `--trace FILE`
// also leaves the trace in FILE (see FreezeExplainer.h); `--no-window` keeps to standard error.
// `--help`: the usage on standard output, exit status 0. Any other
// argument, or a trace file that cannot be written: one line that says what is wrong on standard
// error and exit status 2; a trace that fails as it is written at the end: exit status 1.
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
#include <string>
#include <system_error>

#include "demo/DeadlockForm.h"
#include "demo/DemoOptions.h"
#include "demo/FreezeExplainer.h"
#include "platform/forms/Forms.h"
#include "platform/process/ErrorLine.h"
#include "platform/threads/TestingHooks.h"
#include "safesync/Diagnostics.h"
#include "watch/DumpOnDemand.h"
#include "watch/ThreadRoster.h"

using namespace safesync;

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
  std::string Problem;
  const bool Parsed = ParseDemoOptions(Argc, Argv, Options, Problem);
  if (!Parsed || Options.Help) {
    if (Parsed) return std::fputs(kDemoUsage, stdout) < 0 ? 1 : 0;
    std::fprintf(stderr, "deadlock-demo: %s (see --help)\n", Problem.c_str());
    return 2;
  }
  Application->NoDisplayHint =
      "run deadlock-lab --kind plain --order source-first to see it headless";
  // Before any worker exists, and for the life of the process: the roster that the dump lists
  // them from sees every one.
  [[maybe_unused]] static const auto* const Roster =
      new testing_internal::TScopedThreadObserver(&ObserveThreadInRoster);
  // A thread or a pipe for it that cannot be had is resource exhaustion at start-up: the program
  // says so in one line and ends, as for any other of its threads.
  std::optional<TDumpOnDemand> Dump;
  try {
    Dump.emplace("deadlock-demo");
  } catch (const std::exception& E) {
    WriteErrorLine({"deadlock-demo: cannot start the thread that answers SIGQUIT: ", E.what()});
    std::_Exit(1);
  }
  try {
    Application->Initialize();
    std::optional<TFreezeExplainer> Explainer;
    if (Options.Explain) Explainer.emplace(Options.TracePath, Options.Window);
    Application->MainFormOnTaskbar = true;
    Application->CreateForm(Form1);
    Application->Run();
    if (Explainer && !Explainer->WriteFinalTrace()) return 1;
  } catch (...) {
    SayWhyItCannotRun();  // the window could not be set up (an error in it shows in its box)
  }
  return 0;
}
