// How the queue and the thread class keep the diagnostics picture up to date. Main thread only,
// except Notify.
#pragma once

#include <cstddef>
#include <span>

#include "platform/threads/Diagnostics.h"
#include "platform/threads/SyncQueue.h"
#include "platform/threads/TestingHooks.h"

namespace diagnostics_internals {

void PassStarted(std::span<TSyncRequest* const> Batch);
void RequestStarting(std::size_t Position);
void WaitForStarted(const TThread* Awaited);
void FrameEnded();  // the pass or WaitFor started last has ended

void Notify(const TThread* Thread, sync_internals::TThreadEvent Event);  // to the observer, if any

}  // namespace diagnostics_internals
