// Compiled by the result_refused tests, never built into a program: a synchronized callable
// whose result cannot be handed back to the worker as a value must stop the build with a
// message that says why. KIND picks the case; 0 is the control, which compiles.
#include <mutex>

#include "safesync/SafeSyncThread.h"

using namespace safesync;

class TWorker : public TSafeSyncThread {
 public:
  TWorker() : TSafeSyncThread(true) {}

 protected:
  void Execute() override {
    [[maybe_unused]] static int Shared = 0;
#if KIND == 0
    const int Copy = SafeSynchronize([] { return Shared; });
    Synchronize([] { ++Shared; });
    (void)Copy;
#elif KIND == 1
    int& Alias = SafeSynchronize([]() -> int& { return Shared; });
    (void)Alias;
#elif KIND == 2
    Synchronize([]() -> int&& { return static_cast<int&&>(Shared); });
#elif KIND == 3
    struct TPinned {
      TPinned() = default;
      TPinned(TPinned&&) = delete;
    };
    SafeSynchronize([] { return TPinned(); });
#endif
  }
};
