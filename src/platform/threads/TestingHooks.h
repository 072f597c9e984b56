// Testing hooks into the thread layer: observers of threads, of the queue and of passes, hooks
// into the SafeSynchronize gate, the spin limit, and pause points (at the end). Not installed:
// tests, the lab, the benchmarks and the demo's freeze explainer use them in-tree; a program
// built on the installed library has none of them.
//
// Each hook is installed by a scoped object whose destructor puts back the hook it replaced, so
// scopes nest and a test leaves behind what it found (the habit of `...ForTesting` scopes).
// A hook changes what the threads see, so it may be installed only while no thread object
// exists (TThread::Counts: every thread made has been freed): before the first thread is made or
// after the last is freed. Installing one at any other time raises EThread and changes nothing.
// The destructor cannot raise: end a scope once the threads that might call its hook are gone
// (a thread still running may be inside the hook as it is taken away). A scope that is never
// ended (made with `new` at start-up, say) keeps its hook for the rest of the process.
//
// Hooks are plain functions, or an object that outlives its scope; each is called on the thread
// noted beside it. Scopes are made and ended on one thread, the main thread in practice; they are
// not themselves safe to make from two threads at once. Threads other than TThread objects (a
// std::thread that closes a TCriticalSection, say) are not counted: keep them off the hooks too.
//
// What an unused hook costs: one relaxed or acquire load of a slot, where the thread layer
// already does work of that size (an append, a pass, a thread's birth or end, a gate waiter's
// sleep or wake-up); no call, virtual or other. The gate's fast paths (an acquire that finds it
// open, a release with nobody to wake) do not look at their hook at all.
#pragma once

#include <atomic>
#include <chrono>
#include <span>

#include "safesync/CriticalSection.h"
#include "safesync/SyncQueue.h"

namespace safesync {

class TThread;

namespace sync_internal {
// What the thread layer tells the thread observer (see TScopedThreadObserver).
enum class TThreadEvent { Made, Starting, Ended, Freed };
}  // namespace sync_internal

namespace testing_internal {

// Sees every thread object's life: made (on the thread that made it; a hook that raises here
// makes `new` raise, and no thread is left behind), starting (on the thread itself, just before
// Execute; the hook may BLOCK here, which lets a tool hold a thread back to arrange an order),
// ended (on the thread, once it is finished), freed (wherever it is freed, before its memory
// goes).
using TThreadEvent = sync_internal::TThreadEvent;  // Made, Starting, Ended, Freed
using TThreadObserver = void (*)(const TThread* Thread, TThreadEvent Event);

class TScopedThreadObserver {
 public:
  explicit TScopedThreadObserver(TThreadObserver Observer);  // nullptr: none while in scope
  ~TScopedThreadObserver();
  TScopedThreadObserver(const TScopedThreadObserver&) = delete;
  TScopedThreadObserver& operator=(const TScopedThreadObserver&) = delete;

 private:
  TThreadObserver FPrevious;
};

// Called with the whole queue in arrival order, under the queue's take lock (no pass takes
// anything meanwhile), on the worker right after its request is pushed. It must be quick and
// must not call back into the queue; what it raises is dropped. While one is installed every
// push is made under that lock: the lab and a stress test use it, the program never does.
using TSyncQueueObserver = void (*)(std::span<const TSyncRequest* const> Queue);

class TScopedSyncQueueObserver {
 public:
  explicit TScopedSyncQueueObserver(TSyncQueueObserver Observer);
  ~TScopedSyncQueueObserver();
  TScopedSyncQueueObserver(const TScopedSyncQueueObserver&) = delete;
  TScopedSyncQueueObserver& operator=(const TScopedSyncQueueObserver&) = delete;

 private:
  TSyncQueueObserver FPrevious;
};

// Called on the main thread by every pass right after it has taken its batch (empty or not),
// outside the queue's take lock and before it runs anything: the point at which a request that
// arrives must still find the event it sets standing (the queue it stands in). It may
// BLOCK, which lets a test bring a request in at that very point; it must not run a pass itself.
using TSyncPassObserver = void (*)(std::span<const TSyncRequest* const> Batch);

class TScopedSyncPassObserver {
 public:
  explicit TScopedSyncPassObserver(TSyncPassObserver Observer);
  ~TScopedSyncPassObserver();
  TScopedSyncPassObserver(const TScopedSyncPassObserver&) = delete;
  TScopedSyncPassObserver& operator=(const TScopedSyncPassObserver&) = delete;

 private:
  TSyncPassObserver FPrevious;
};

// How long a waiter of the thread layer spins before it sleeps: a worker waiting for its
// answer, the main thread in WaitFor (50 us each unless set), and a gate waiter (30 us) when the
// limit is not 0. Zero turns every spin off, so each wait goes straight to its sleep: the path
// the spins otherwise hide, and the way the benchmarks compare with references that sleep at once.
class TScopedSpinLimit {
 public:
  explicit TScopedSpinLimit(std::chrono::nanoseconds Limit);
  ~TScopedSpinLimit();
  TScopedSpinLimit(const TScopedSpinLimit&) = delete;
  TScopedSpinLimit& operator=(const TScopedSpinLimit&) = delete;

 private:
  std::chrono::nanoseconds FPrevious;
};

// Hooks into one gate. While they are installed the gate's waiters do not spin, so every
// acquire that finds the gate closed sleeps, and every release that finds one asleep wakes it:
// both take the slow path, which is where the hooks are called. A release with nobody asleep
// calls nothing. Override what you need; the object outlives its scope.
class TGateHooks {
 public:
  // On a thread that found the gate closed, announced as a sleeper, right before it sleeps.
  // May BLOCK: the gate stays closed meanwhile unless another thread opens it.
  virtual void WillSleep(TCriticalSection& Gate);
  // On the releasing thread, after it opened the gate and woke a sleeper. May BLOCK: the
  // woken thread goes on meanwhile, which lets a test hold the opener right after the opening.
  virtual void WokeSleeper(TCriticalSection& Gate);

 protected:
  ~TGateHooks() = default;
};

}  // namespace testing_internal

// The slots the hooks go in. The thread layer reads them; only the scopes above write them.
namespace sync_internal {

struct TGateHookRecord {
  const TCriticalSection* Gate;
  testing_internal::TGateHooks* Hooks;
};

extern std::atomic<testing_internal::TThreadObserver> ThreadObserverSlot;    // Diagnostics.cpp
extern std::atomic<testing_internal::TSyncQueueObserver> QueueObserverSlot;  // SyncQueue.cpp
extern std::atomic<testing_internal::TSyncPassObserver> PassObserverSlot;    // SyncQueue.cpp
extern std::atomic<std::chrono::nanoseconds::rep> SpinLimitSlot;             // SyncQueue.cpp
extern std::atomic<const TGateHookRecord*> GateHookSlot;                     // CriticalSection.cpp

}  // namespace sync_internal

namespace testing_internal {

// One gate's hooks at a time: a scope for another gate replaces them until it ends.
class TScopedGateHooks {
 public:
  TScopedGateHooks(TCriticalSection& Gate, TGateHooks& Hooks);
  ~TScopedGateHooks();
  TScopedGateHooks(const TScopedGateHooks&) = delete;
  TScopedGateHooks& operator=(const TScopedGateHooks&) = delete;

 private:
  sync_internal::TGateHookRecord FRecord;
  const sync_internal::TGateHookRecord* FPrevious;
};

}  // namespace testing_internal

// --- Pause points (compiled in for tests that build the thread layer's sources themselves) ---
//
// Points inside the gate and the queue at which a test may stop a thread, to bring about an
// interleaving that the ordinary timing almost never shows (a wake-up lost between two steps, a
// freed object touched after an answer). Compiled in only where DEADLOCK_TEST_SEAMS is defined:
// by the test executables that build the sources of the gate and the queue themselves
// (tests/platform/threads), which then define `safesync::test_seams::Reached`. Everywhere else,
// the program and its library included, a seam is an empty statement and costs nothing.

#ifdef DEADLOCK_TEST_SEAMS

namespace test_seams {

enum class TPoint {
  // TCriticalSection::Release, between its two steps: opening the word and looking for
  // announced waiters. Object: the gate.
  GateReleasing,
  // TCriticalSection::AcquireSlowly, announced as a sleeper and about to sleep. Object: the gate.
  GateSleeping,
  // A pass has posted a request's answer and is about to wake its worker if the post found it
  // asleep. Object: the answer word.
  RequestAnswered,
  // A worker that has not had its answer, about to say on its answer's word that it sleeps (the
  // one exchange that either finds the answer or lets the pass see it). Object: the answer word.
  AnswerAnnouncing,
  // A sleeper of the queue's wake word (the main thread in WaitFor or WaitForSyncEvent,
  // WaitUntilQueued) has announced itself and not yet looked at what it waits for. Object: the
  // wake word.
  SleeperAnnounced,
  // A watchdog asleep while the main thread is outside the synchronize machinery
  // (SleepWhileMainThreadOutside) has announced itself and not yet looked at the main thread.
  // Object: the sleepers' word.
  WatchdogAnnounced,
  // LeaveForJoin: the ending thread has left itself in the stack cache's ring and released the
  // cache's lock, and is about to take it again to trim the kept stacks. Object: the cache.
  ThreadLeftForJoin,
  // JoinLeftAtExit: a left thread taken out of the ring, about to be joined. Object: the cache.
  LeftThreadJoining,
};

// Called on the thread that reaches `Point`; it may BLOCK.
void Reached(TPoint Point, const void* Object);

}  // namespace test_seams

#define DEADLOCK_SEAM(Point, Object) \
  ::safesync::test_seams::Reached(::safesync::test_seams::TPoint::Point, Object)

#else

#define DEADLOCK_SEAM(Point, Object) static_cast<void>(0)

#endif

}  // namespace safesync
