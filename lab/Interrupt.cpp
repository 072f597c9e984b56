/*
 * Blocks SIGINT and SIGTERM, then leaves both to one detached thread that collects them with
 * sigwait: the first runs the callback as ordinary code, the second ends the process.
 */
#include "lab/Interrupt.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <system_error>
#include <thread>

#include "lab/ExitCodes.h"
#include "lab/LastWords.h"

namespace {

sigset_t Interruptions() {
  sigset_t Set;
  sigemptyset(&Set);
  sigaddset(&Set, SIGINT);
  sigaddset(&Set, SIGTERM);
  return Set;
}

}  // namespace

void CatchInterruptions(std::function<void(int)> OnSignal) {
  const sigset_t Set = Interruptions();
  ::pthread_sigmask(SIG_BLOCK, &Set, nullptr);
  std::thread Catcher;
  try {
    Catcher = std::thread([Set, OnSignal = std::move(OnSignal)] {
      int Number = 0;
      // sigwait reports failure by its return value, so the loop repeats until a signal has really
      // been taken.
      while (::sigwait(&Set, &Number) != 0) {
      }
      // An exception leaving the thread function would call std::terminate and lose the 128 +
      // signal exit code.
      try {
        OnSignal(Number);
      } catch (...) {
        SayAndExit("out of memory: no room to report the interruption", "", 128 + Number);
      }
      while (::sigwait(&Set, &Number) != 0) {
      }
      ::_exit(128 + Number);
    });
  } catch (const std::system_error& Error) {
    SayAndExit("cannot start the thread that catches SIGINT and SIGTERM: ", Error.what(),
               kExitError);
  }
  Catcher.detach();
}
