// TThreadRoster: the thread objects that exist now, by name and life state, for the watchdog and
// the dump on demand, which know a thread only by its address and must never touch one that is
// being freed.
//
// Fed by an observer of thread lives: the watch's own (TFreezeWatch installs
// ObserveThreadInRoster as the thread layer's watcher, platform/threads/DiagnosticsInternals.h),
// or, in the window and the lab, the testing observer, which passes each event on. A thread is
// listed from its making (or, made before the roster was fed, from its start) to its freeing; its
// name (TThread::SetName) is copied as it starts, on its own thread, after its maker named it; and
// while it runs Execute the roster may ask it whether it waits at the SafeSynchronize gate, since
// it cannot be freed before its end is reported here, under the same lock.
//
// Made, Starting, Ended, Freed: from the observer, on the threads it says. NameOf and Threads:
// any thread, at any time.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "platform/threads/Mutex.h"
#include "platform/threads/TestingHooks.h"  // the events: sync_internal::TThreadEvent
#include "safesync/Diagnostics.h"

namespace safesync {
class TThread;
}
namespace safesync {
class TSafeSyncThread;
}

namespace safesync::watch_internal {

class TThreadRoster {
 public:
  enum class TLife { Made, Running, Ended };
  struct TEntry {
    const safesync::TThread* Thread;
    std::string Name;  // empty until it starts, or when nobody named it
    TLife Life;
    bool AtGate;  // running, and waiting at the SafeSynchronize gate
  };

  // Made may raise (no memory: the thread is then not made); the others never do, as they run
  // where a thread starts and ends.
  void Made(const safesync::TThread* Thread);
  void Starting(const safesync::TThread* Thread) noexcept;
  void Ended(const safesync::TThread* Thread) noexcept;
  void Freed(const safesync::TThread* Thread) noexcept;

  // The thread's name; "an unnamed thread" or "an unknown thread" when it has none or is gone.
  std::string NameOf(const safesync::TThread* Thread) const;
  // Every thread listed now, in the order they were made.
  std::vector<TEntry> Threads() const;

 private:
  struct TKnown {
    unsigned long Order;
    std::string Name;
    TLife Life;
    const safesync::TSafeSyncThread* Safe;  // while running: the object to ask about the gate
  };
  mutable safesync::sync_internal::TMutex FLock;
  std::unordered_map<const safesync::TThread*, TKnown> FThreads GUARDED_BY(FLock);
  unsigned long FMade GUARDED_BY(FLock) = 0;
};

// The process's roster; never destroyed, as threads may outlive main.
TThreadRoster& ThreadRoster();
// A thread observer that only feeds ThreadRoster().
void ObserveThreadInRoster(const safesync::TThread* Thread,
                           safesync::sync_internal::TThreadEvent Event);

}  // namespace safesync::watch_internal

// In-tree code (the window, the lab, their tests) names these unqualified.
using safesync::watch_internal::ObserveThreadInRoster;
using safesync::watch_internal::ThreadRoster;
using safesync::watch_internal::TThreadRoster;
