// Compiled by the bind_refused tests, never built into a program: TThreadMethod::Bind given
// something it cannot bind must stop the build with a message that says what it takes, not
// with an error about its insides. KIND picks the case; 0 is the control, which compiles.
#include "safesync/ThreadMethod.h"

using namespace safesync;

struct TThing {
  void Takes();
  void TakesOne(int);
  int Returns();
  static void Static();
};

TThreadMethod Make(TThing* Thing) {
#if KIND == 0
  return TThreadMethod::Bind<&TThing::Takes>(Thing);
#elif KIND == 1
  return TThreadMethod::Bind<&TThing::TakesOne>(Thing);
#elif KIND == 2
  return TThreadMethod::Bind<&TThing::Returns>(Thing);
#elif KIND == 3
  return TThreadMethod::Bind<&TThing::Static>(Thing);
#endif
}
