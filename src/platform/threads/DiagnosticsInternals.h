// How the queue and the thread class keep the diagnostics picture up to date. Main thread only,
// except Notify.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/threads/TestingHooks.h"
#include "safesync/Diagnostics.h"
#include "safesync/SyncQueue.h"

namespace safesync {

namespace sync_internal {
struct TSyncNode;
}  // namespace sync_internal

namespace diagnostics_internal {

// The batch: its first request, the rest through TSyncNode::Next, in arrival order. The picture
// keeps which thread asked for each (the requests themselves go as they are answered).
void PassStarted(std::uint64_t Pass, const sync_internal::TSyncNode* Batch);
void RequestStarting(std::size_t Position);
void WaitForStarted(const TThread* Awaited);
void FrameEnded();  // the pass or WaitFor started last has ended

// One WaitFor's frame of the picture for as long as the scope that makes it lasts, so that an
// exception leaving a WaitFor leaves no stale frame behind (a pass's frame is its
// TObservedPass's, SyncObservers.h). A frame that could not be pictured (no memory for its
// batch) is not ended either.
class TMainFrameScope {
 public:
  explicit TMainFrameScope(const TThread* Awaited) { WaitForStarted(Awaited); }
  ~TMainFrameScope() { FrameEnded(); }
  TMainFrameScope(const TMainFrameScope&) = delete;
  TMainFrameScope& operator=(const TMainFrameScope&) = delete;
};

// To the observers, if any: the testing one (TestingHooks.h) and the watch's (below).
void Notify(const TThread* Thread, sync_internal::TThreadEvent Event);

// The watch's observer of thread lives (SafeSync::watch keeps its thread roster with it). Not a
// testing hook: it is part of the installed library, installed by TFreezeWatch at any time, and
// called on the threads that TThreadObserver notes, after the testing observer. It must be a
// function that stays valid for the whole process (a thread may be inside it as it is replaced).
// Returns the watcher it replaced. Any thread.
using TThreadWatcher = void (*)(const TThread* Thread, sync_internal::TThreadEvent Event);
TThreadWatcher SetThreadWatcher(TThreadWatcher Watcher) noexcept;

// A count that moves each time the main thread enters the synchronize machinery from outside it
// (a pass or a WaitFor with nothing below) and each time it leaves it again: odd while it is
// inside, even while it is outside. A main thread stuck in a wait leaves it never, so the count
// stands still: the watch's heartbeat for a program whose loop it does not know. Any thread; one
// relaxed load.
unsigned long OutermostFrameChanges() noexcept;

// The watchdogs' sleep while the main thread is outside the synchronize machinery: a main thread
// there cannot be frozen (every freeze is a wait inside it), so there is nothing to look at.
//
// SleepWhileMainThreadOutside BLOCKS, without a time limit, until the main thread has a frame
// open (OutermostFrameChanges odd) or Stopping is true; it returns at once if either holds
// already. Any thread, any number at once. The main thread's outermost entry wakes the sleepers,
// and only when one has announced itself: with none asleep its cost is one load of a line that
// only the sleepers write. WakeWatchdogsToStop is for the one who stops a sleeper: it stores
// true in that sleeper's Stopping (seq_cst) and then calls it. Any thread; never blocks.
//
// The announce / look again / sleep pattern (as WakeWord.h): the sleeper announces itself, then
// looks at the count and at Stopping; the main thread changes the count, then looks at the
// announcements. All seq_cst, so at least one side sees the other's step.
void SleepWhileMainThreadOutside(const std::atomic<bool>& Stopping);
void WakeWatchdogsToStop() noexcept;

}  // namespace diagnostics_internal

}  // namespace safesync
