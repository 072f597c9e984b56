// A project's own names at global scope, beside every installed header: the library keeps all of
// its names in namespace safesync, so these neither collide with it nor change what it means.
#include <safesync/safesync.h>

struct Exception {
  int Code = 0;
};
struct TThread {
  int Id = 0;
};
struct TCriticalSection {};
int Sleep(int Seconds) { return Seconds; }
bool CheckSynchronize(int) { return false; }
int Trace = 0;

// Called by main: uses both sets of names, ours unqualified and the library's qualified.
bool GlobalNamesStayOurs() {
  const Exception Ours{Sleep(3)};
  const TThread Thread{Ours.Code};
  safesync::Sleep(0);
  const bool Mine = !CheckSynchronize(Trace) && Thread.Id == 3;
  try {
    throw safesync::EThread("theirs");
  } catch (const safesync::Exception&) {
    return Mine && !safesync::CheckSynchronize();
  }
}
