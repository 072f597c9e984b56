// The process-wide synchronize queue and its servicing passes.
//
// A worker thread that wants a method run on the main thread calls `TThread::Synchronize`: its
// request is appended to the end of this queue, the synchronize event is set, the
// `WakeMainThread` hook (if one is set) is called, and the worker blocks until the main thread
// has run the request.
//
// The main thread services the queue in passes. One call of `CheckSynchronize` is one pass:
//   1. it resets the synchronize event;
//   2. under the queue lock it takes the whole queue as one batch and leaves an empty queue, so a
//      request that arrives from now on waits for a later pass;
//   3. it runs the batch in queue order, each method outside the queue lock, releasing each
//      worker right after its method returns; an exception from a method is handed to its
//      worker instead of being raised on the main thread;
//   4. it returns whether the batch held anything.
// A pass that fails before it takes the queue (no memory for its spare batches) has reset nothing
// and taken nothing: the queue and its event stay as they were. Once taken, every request of the
// batch gets its answer, whatever happens: should the pass's own bookkeeping fail after the take
// (no memory for the diagnostics picture or the trace, a pass observer that raises), each request
// it has not run is answered with ESyncPassFailed (its method never runs; SafeSynchronize opens
// its gate) and the failure then leaves CheckSynchronize. A frame the pass or a WaitFor put in
// the diagnostics picture ends with it.
// Passes nest: a method run by a pass may call `TThread::WaitFor`, which runs passes of its own
// over the fresh queue while the enclosing batch waits, unrun, behind it. That batch behaviour
// is deliberate: it is what lets a plain `Synchronize` deadlock.
//
// The main thread is the one that ran start-up (see MainThread.h). The queue, its lock and the
// synchronize event live until the process ends and are never destroyed, so threads that are
// still running or blocked when the program exits touch nothing that has gone.
#pragma once

#include <chrono>
#include <cstddef>
#include <vector>

#include "safesync/ThreadMethod.h"

namespace safesync {

class TThread;

// What a queued request shows of itself: the method to run and the thread that asked.
struct TSyncRequest {
  TThreadMethod Method;
  const TThread* Thread = nullptr;
};

// Runs one servicing pass (see above). Main thread only: on any other thread it raises EThread
// "CheckSynchronize called from thread $<id>, which is NOT the main thread". Methods it runs may
// BLOCK the main thread for as long as they like. Whether the pass ran anything is what a loop
// needs to know before it sleeps: look at it, or cast the call to void to say it does not matter.
[[nodiscard]] bool CheckSynchronize();

// BLOCKS the main thread until the synchronize event is set or the time-out passes; returns
// whether the event was set. For main loops that have no window system to wake them.
bool WaitForSyncEvent(std::chrono::milliseconds Timeout);

// The hook that wakes the main loop when a request is queued. The application object sets it;
// nullptr clears it. Setting returns only after every call of the previous hook has ended, so
// whatever the old hook used may be destroyed once this returns. Any thread.
using TWakeMainThread = void (*)();
void SetWakeMainThread(TWakeMainThread Hook);

// Read-only introspection, for tests and diagnostics. Any thread; none of them disturbs a pass.
//
// A copy of the requests that stand in the queue now (not yet taken by any pass).
std::vector<TSyncRequest> SyncQueueSnapshot();
// BLOCKS until at least `Count` requests stand in the queue, or the time-out passes; returns
// whether they did. Lets a test arrange an order of arrival without sleeping.
bool WaitUntilQueued(std::size_t Count, std::chrono::milliseconds Timeout);

}  // namespace safesync
