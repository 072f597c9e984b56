// The process-wide synchronize queue and its servicing passes.
//
// A worker thread that wants a method run on the main thread calls `TThread::Synchronize`: its
// request (on its own stack, one cache line) is added to the end of this queue, which sets the
// synchronize event; the `WakeMainThread` hook (if one is set) is called by the request that
// found the queue empty; and the worker blocks until the main thread has run the request.
// Queueing needs no memory and cannot fail. The synchronize event is "the queue is not empty",
// or a thread's end since the last pass.
//
// The main thread services the queue in passes. One call of `CheckSynchronize` is one pass:
//   1. it resets what a thread's end set of the event;
//   2. it takes the whole queue as one batch (one exchange) and leaves an empty queue, so a
//      request that arrives from now on waits for a later pass, and sets the event anew;
//   3. it runs the batch in arrival order, releasing each worker right after its method
//      returns; an exception from a method is handed to its worker instead of being raised on
//      the main thread;
//   4. it returns whether the batch held anything.
// Nothing before the take can fail. Once taken, every request of the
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

// Read-only introspection, for tests and diagnostics. Any thread. Each walks the queue under its
// take lock, which a pass waits for before it takes the queue (the requests live on their
// workers' stacks: none may be answered while it is read); none changes what runs.
//
// A copy of the requests that stand in the queue now (not yet taken by any pass).
std::vector<TSyncRequest> SyncQueueSnapshot();
// BLOCKS until at least `Count` requests stand in the queue, or the time-out passes; returns
// whether they did. Lets a test arrange an order of arrival without sleeping.
bool WaitUntilQueued(std::size_t Count, std::chrono::milliseconds Timeout);

}  // namespace safesync
