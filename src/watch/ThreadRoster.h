// TThreadRoster: the thread objects that exist now, by name and life state, for the watchdog and
// the dump on demand, which know a thread only by its address and must never touch one that is
// being freed.
//
// Fed by the thread observer (platform/threads/Diagnostics.h): whoever owns the process's one
// observer passes each event on (ObserveThreadInRoster is such an observer on its own). A thread
// is listed from its making to its freeing; its name (TThread::SetName) is copied as it starts,
// on its own thread, after its maker named it; and while it runs Execute the roster may ask it
// whether it waits at the SafeSynchronize gate, since it cannot be freed before its end is
// reported here, under the same lock.
//
// Made, Starting, Ended, Freed: from the observer, on the threads it says. NameOf and Threads:
// any thread, at any time.
#pragma once

#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/threads/TestingHooks.h"

#include "platform/threads/Diagnostics.h"

class TThread;
class TSafeSyncThread;

class TThreadRoster {
 public:
  enum class TLife { Made, Running, Ended };
  struct TEntry {
    const TThread* Thread;
    std::string Name;  // empty until it starts, or when nobody named it
    TLife Life;
    bool AtGate;  // running, and waiting at the SafeSynchronize gate
  };

  // Made may raise (no memory: the thread is then not made); the others never do, as they run
  // where a thread starts and ends.
  void Made(const TThread* Thread);
  void Starting(const TThread* Thread) noexcept;
  void Ended(const TThread* Thread) noexcept;
  void Freed(const TThread* Thread) noexcept;

  // The thread's name; "an unnamed thread" or "an unknown thread" when it has none or is gone.
  std::string NameOf(const TThread* Thread) const;
  // Every thread listed now, in the order they were made.
  std::vector<TEntry> Threads() const;

 private:
  struct TKnown {
    unsigned long Order;
    std::string Name;
    TLife Life;
    const TSafeSyncThread* Safe;  // while running: the object to ask about the gate
  };
  mutable std::mutex FLock;
  std::unordered_map<const TThread*, TKnown> FThreads;  // under FLock
  unsigned long FMade = 0;                              // under FLock
};

// The process's roster; never destroyed, as threads may outlive main.
TThreadRoster& ThreadRoster();
// A thread observer that only feeds ThreadRoster().
void ObserveThreadInRoster(const TThread* Thread, sync_testing::TThreadEvent Event);
