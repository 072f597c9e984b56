// deadlock-demo: one window, two buttons. "TThread (Deadlocks)" starts ten thread pairs through
// the plain Synchronize and can freeze the window for good; "TSafeSyncThread (No Deadlock)"
// starts ten pairs through SafeSynchronize, which always end.
//
// Start-up order: the units' start-up code (the platform's, then SafeSyncThread's, which makes
// SafeSyncLock) runs before main; then the application object, the window, and the loop until
// the window closes. Threads still running at exit end with the process. Without a display the
// program says so in one line, points to the headless lab, and exits with status 1.
#include "demo/DeadlockForm.h"
#include "platform/forms/Forms.h"

int main() {
  Application->NoDisplayHint =
      "run deadlock-lab --kind plain --order source-first to see it headless";
  Application->Initialize();
  Application->MainFormOnTaskbar = true;
  Application->CreateForm(Form1);
  Application->Run();
  return 0;
}
