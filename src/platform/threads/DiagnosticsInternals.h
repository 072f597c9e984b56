// How the queue and the thread class keep the diagnostics picture up to date. Main thread only,
// except Notify.
#pragma once

#include <cstddef>
#include <span>

#include "platform/threads/Diagnostics.h"
#include "platform/threads/SyncQueue.h"

namespace diagnostics_internals {

void PassStarted(std::span<TSyncRequest* const> Batch);
void RequestStarting(std::size_t Position);
void WaitForStarted(const TThread* Awaited);
void FrameEnded();  // the pass or WaitFor started last has ended

// One frame of the picture for as long as the scope that makes it lasts, so that an exception
// leaving a pass or a WaitFor leaves no stale frame behind. A frame that could not be pictured
// (no memory for its batch) is not ended either.
class TMainFrameScope {
 public:
  explicit TMainFrameScope(std::span<TSyncRequest* const> Batch) { PassStarted(Batch); }
  explicit TMainFrameScope(const TThread* Awaited) { WaitForStarted(Awaited); }
  ~TMainFrameScope() { FrameEnded(); }
  TMainFrameScope(const TMainFrameScope&) = delete;
  TMainFrameScope& operator=(const TMainFrameScope&) = delete;
};

void Notify(const TThread* Thread, TThreadEvent Event);

}  // namespace diagnostics_internals
