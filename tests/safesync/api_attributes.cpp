// Compiled by the api_attributes tests, never built into a program: a result whose neglect is a
// bug cannot be dropped without a word (compiled with -Werror=unused-result), and the calls that
// cannot raise say so. KIND picks the case; 0 is the control, which compiles.
#include <chrono>

#include "safesync/Sleep.h"
#include "safesync/SyncQueue.h"
#include "safesync/Thread.h"

using namespace safesync;

void Use(TThread* Thread) {
  static_assert(noexcept(Thread->Terminate()));
  static_assert(noexcept(Thread->Finished()));
#if KIND == 0
  (void)Thread->WaitFor();  // dropped on purpose
  (void)CheckSynchronize();
  using namespace std::chrono_literals;
  Sleep(20);
  Sleep(20ms);
  Sleep(2s);  // converts to milliseconds without loss
#elif KIND == 1
  Thread->WaitFor();
#elif KIND == 2
  CheckSynchronize();
#endif
}
