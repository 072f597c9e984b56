// How the queue and the thread class keep the diagnostics picture up to date. Main thread only,
// except Notify.
#pragma once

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

void Notify(const TThread* Thread, sync_internal::TThreadEvent Event);  // to the observer, if any

}  // namespace diagnostics_internal

}  // namespace safesync
