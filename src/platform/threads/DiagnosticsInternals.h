// How the queue and the thread class keep the diagnostics picture up to date. Main thread only,
// except Notify.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/threads/Diagnostics.h"
#include "platform/threads/SyncQueue.h"

namespace diagnostics_internals {

void PassStarted(std::uint64_t Pass, std::span<TSyncRequest* const> Batch);
void RequestStarting(std::size_t Position);
void WaitForStarted(const TThread* Awaited);
void FrameEnded();  // the pass or WaitFor started last has ended

void Notify(const TThread* Thread, TThreadEvent Event);

}  // namespace diagnostics_internals
