// TSafeSyncThread: a worker thread base whose synchronized calls never hold one another up in the
// synchronize queue, so that they cannot deadlock the main thread within the limits below.
//
// The plain `Synchronize` lets many requests stand in the synchronize queue at once, and a pass
// takes them all as one batch. If a method in that batch waits on the main thread (WaitFor) for
// a thread whose own request sits later in the same batch, or in the batch of an enclosing pass,
// that request is never run and the main thread waits for ever.
//
// `SafeSynchronize` lets at most one TSafeSyncThread request stand in the queue at any moment:
// the worker closes `SafeSyncLock` before it queues, and the main thread opens it the moment it
// starts to run that request. So no TSafeSyncThread request is ever held in a batch behind a
// running method; a method that waits for another TSafeSyncThread waits with the gate open, and
// that thread's request is run by the pass that the waiting WaitFor itself starts.
//
// Who may call what:
//   SafeSynchronize    a worker, from its own Execute only: on another thread's object it
//                      raises EThread before it touches the gate (checked in every build).
//                      Never the main thread: there it could wait for the gate while the
//                      worker holding it waits for the main thread; it raises EThread there,
//                      before it touches the gate (checked in every build).
//   CallPendingMethod  the main thread, as the method of a synchronize request; nobody else.
//
// What the gate does not prevent (both found by the model, docs/model.md):
//   - A method run on the main thread may WaitFor a thread X only if none of X's own methods run
//     on the main thread (Synchronize, SafeSynchronize, OnTerminate) calls WaitFor: waits there
//     must be one level deep. Otherwise X's waiting method may already be running, lower on the
//     main thread's stack; the pass inside its WaitFor runs this method, and WaitFor(X) waits for
//     a thread that cannot end before this method returns. A chain C0 -> C1 -> C2 freezes so.
//   - Requests made with the plain `Synchronize`, by this class or any other thread, pass around
//     the gate and are not limited by it. A plain request held in a batch holds what stands
//     behind it, safe or not; and one that stands behind a started safe request is held until
//     that request returns, which it may never do if it waits for a thread the plain one
//     blocks. Mixing both kinds in one run can freeze the safe requests too.
//
// Lock order: a worker holds SafeSyncLock while it queues inside Synchronize (one
// compare-exchange; the queue's take lock only while a testing observer watches the queue), and
// holds nothing of the queue's when it blocks; the main thread runs CallPendingMethod outside
// the queue's take lock and never waits for SafeSyncLock. No cycle.
#pragma once

#include <atomic>
#include <cstdint>

#include "safesync/CriticalSection.h"
#include "safesync/Thread.h"
#include "safesync/ThreadMethod.h"

namespace safesync {

class TSafeSyncThread : public TThread {
 public:
  using TThread::TThread;

  // Runs `Method` on the main thread and BLOCKS until it has finished there, waiting first, off
  // the queue, while another TSafeSyncThread request is queued or about to start. Raises again
  // whatever the method raised. The gate is held from the moment it closes until the main thread
  // starts the request (CallPendingMethod), which opens it; if that never happens (the request
  // could not be queued, the pass that took it failed first, a trace record failed, ...), the
  // worker opens it again itself before the error goes on: nobody else would ever open it. What
  // decides is whether CallPendingMethod started, not what was raised: a method that did run
  // may raise ESyncNotRun itself, and its gate is long since another worker's.
  void SafeSynchronize(TThreadMethod Method);
  // The same for any callable with no arguments, a lambda that captures by reference say, and
  // what it returns is returned here (`int N = SafeSynchronize([&] { return Model.size(); });`;
  // a value: a callable that returns a reference is refused at compile time). No allocation:
  // PendingMethod refers to the callable where it is and the result is built in a slot on this
  // call's frame, both alive until this call returns; the main thread copies that reference
  // before it opens the gate.
  template <thread_method_internal::SyncCallable TCallable>
  thread_method_internal::SyncResult<TCallable> SafeSynchronize(TCallable&& Callable) {
    return thread_method_internal::CallThrough(Callable,
                                               [this](TThreadMethod M) { SafeSynchronize(M); });
  }
  // Whether the thread waits at the gate now, inside SafeSynchronize. Any thread, while the
  // object exists; for diagnostics (a dump of what every thread is doing).
  bool WaitingAtGate() const { return FAtGate.load(std::memory_order_relaxed); }

  // Copies PendingMethod, takes the gate over from the worker and opens it, calls the copy.
  // Main thread, through the queue.
  void CallPendingMethod();

 private:
  class TGateHold;

  // Written by the thread itself only. A line apart from FGateTakeOvers, so that no request
  // moves that line between the thread and the main thread.
  alignas(64) std::atomic<bool> FAtGate{false};
  // How many of FGateTakeOvers the thread has accounted for: all of them, between its requests.
  std::uint64_t FTakeOversSeen = 0;
  // How many times CallPendingMethod has started for this thread's requests: from the start on,
  // the gate is the main thread's to open, and opened. Written by the main thread only, before it
  // opens the gate and answers; read by the thread only when its request ends in an error (the
  // answer orders the write before the read), since an answer without one tells that the method
  // ran, and that CallPendingMethod started, by itself. So in a run of requests that succeed the
  // line stays with the main thread.
  alignas(64) std::uint64_t FGateTakeOvers = 0;

  bool TakenOverSinceLastLook();
};

// The hand-over gate: closed from the moment a worker starts to queue a request until the main
// thread starts to run it. Made during start-up, before any thread exists; never freed.
extern TCriticalSection* SafeSyncLock;

// The method the current holder of SafeSyncLock wants run. Empty at start; keeps the last
// method after a run. Written only by the holder of the gate; read by the main thread after it
// has taken the request (the push a release, the take an acquire) and before it opens the gate,
// which orders every write before the read that follows it.
extern TThreadMethod PendingMethod;

}  // namespace safesync
