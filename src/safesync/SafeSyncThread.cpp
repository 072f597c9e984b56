#include "safesync/SafeSyncThread.h"

#include <cassert>

#include "safesync/Exceptions.h"
#include "safesync/MainThread.h"
#include "safesync/Trace.h"

namespace safesync {

namespace {

// The gate on a cache line of its own: its word moves between the worker and the main thread on
// every request, and nothing the allocator might put beside it should move with it.
struct alignas(64) TGateLine {
  TCriticalSection Gate;
};

}  // namespace

// Both start a line of their own. PendingMethod is written by every safe request's worker and
// read by the main thread; the gate's address, read by both on every request, beside it would
// move with it, and the main thread would wait for that line before it could even reach the
// gate's. Nor should what is read on every request (the trace's flag was) sit beside it.
alignas(64) TCriticalSection* SafeSyncLock = &(new TGateLine)->Gate;
alignas(64) TThreadMethod PendingMethod;

// The gate, closed, from Acquire until the end of SafeSynchronize, whatever leaves it: the
// gate is opened again here unless CallPendingMethod took it over (and opened it) meanwhile. A
// request answered without an error has run its method, so CallPendingMethod took the gate over
// (Answered); only a request that ends in an error needs to look (TakenOverSinceLastLook).
class TSafeSyncThread::TGateHold {
 public:
  explicit TGateHold(TSafeSyncThread& Thread) : FThread(Thread) {
    SafeSyncLock->Acquire();  // BLOCKS
  }
  ~TGateHold() {
    if (!FAnswered && !FThread.TakenOverSinceLastLook()) SafeSyncLock->Release();
  }
  TGateHold(const TGateHold&) = delete;
  TGateHold& operator=(const TGateHold&) = delete;

  void Answered() noexcept {
    ++FThread.FTakeOversSeen;
    FAnswered = true;
  }

 private:
  TSafeSyncThread& FThread;
  bool FAnswered = false;
};

// The thread itself, with no request of its own queued.
bool TSafeSyncThread::TakenOverSinceLastLook() {
  const bool TakenOver = FGateTakeOvers != FTakeOversSeen;
  FTakeOversSeen = FGateTakeOvers;
  return TakenOver;
}

void TSafeSyncThread::SafeSynchronize(TThreadMethod Method) {
  // Before the gate: a request refused later would leave it closed for everyone.
  if (IsMainThread()) {
    throw EThread(
        "SafeSynchronize: called on the main thread; it may be called only from a worker "
        "thread's own Execute (on the main thread it could wait for the gate while the worker "
        "holding it waits for the main thread)");
  }
  RequireOwnThread("SafeSynchronize");
  Trace(TTraceEvent::GateWaiting, this);
  FAtGate.store(true, std::memory_order_relaxed);
  TGateHold Hold(*this);
  FAtGate.store(false, std::memory_order_relaxed);
  Trace(TTraceEvent::GateClosed, this);  // may raise (no memory for the ring): Hold opens
  PendingMethod = Method;
  Synchronize(TThreadMethod::Bind<&TSafeSyncThread::CallPendingMethod>(this));
  Hold.Answered();
}

void TSafeSyncThread::CallPendingMethod() {
  assert(IsMainThread() && "TSafeSyncThread::CallPendingMethod: main thread only");
  // The copy must come before the release: once the gate is open the next worker overwrites
  // PendingMethod. The release must come before the call: the method may wait for a thread
  // that needs the gate.
  const TThreadMethod Method = PendingMethod;
  ++FGateTakeOvers;  // before the release: the worker's hold must not open it again
  SafeSyncLock->Release();
  Trace(TTraceEvent::GateOpened, this);
  Method();
}

}  // namespace safesync
