#include "safesync/SafeSyncThread.h"

#include <cassert>

#include "safesync/Exceptions.h"
#include "safesync/MainThread.h"
#include "safesync/Trace.h"

namespace safesync {

namespace {

// The gate and the method of its holder on one cache line of their own. The holder writes the
// method right after closing the gate, while the line is still its own from the closing; the main
// thread reads the method and opens the gate with that one line, where two apart cost a miss
// each on the way from one safe request to the next. Made during start-up, never freed (threads
// may still use the gate while the program's statics are destroyed).
struct alignas(64) TGateLine {
  TCriticalSection Gate;
  TThreadMethod Method;
};
static_assert(sizeof(TGateLine) == 64);

TGateLine& TheGateLine = *new TGateLine{};

}  // namespace

TCriticalSection* SafeSyncLock = &TheGateLine.Gate;
TThreadMethod& PendingMethod = TheGateLine.Method;

// The gate, closed, from Acquire until the end of SafeSynchronize, whatever leaves it: the
// gate is opened again here unless CallPendingMethod took it over (and opened it) meanwhile.
class TSafeSyncThread::TGateHold {
 public:
  // The flag is cleared before the gate is taken: nobody else writes it until the main thread
  // starts this thread's next request, and a store between the closing and the push would only
  // keep the gate closed for longer.
  explicit TGateHold(TSafeSyncThread& Thread) : FThread(Thread) {
    FThread.FGateTakenOver = false;
    SafeSyncLock->Acquire();  // BLOCKS
  }
  ~TGateHold() {
    if (!FThread.FGateTakenOver) SafeSyncLock->Release();
  }
  TGateHold(const TGateHold&) = delete;
  TGateHold& operator=(const TGateHold&) = delete;

 private:
  TSafeSyncThread& FThread;
};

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
  const TGateHold Hold(*this);
  FAtGate.store(false, std::memory_order_relaxed);
  Trace(TTraceEvent::GateClosed, this);  // may raise (no memory for the ring): Hold opens
  PendingMethod = Method;
  Synchronize(TThreadMethod::Bind<&TSafeSyncThread::CallPendingMethod>(this));
}

void TSafeSyncThread::CallPendingMethod() {
  assert(IsMainThread() && "TSafeSyncThread::CallPendingMethod: main thread only");
  // The copy must come before the release: once the gate is open the next worker overwrites
  // PendingMethod. The release must come before the call: the method may wait for a thread
  // that needs the gate.
  // The flag that tells the worker's hold not to open the gate again is set after the opening:
  // the worker reads it only once its answer is in, after this call, and a store just before
  // the opening would hold the opening up until that store is done.
  const TThreadMethod Method = PendingMethod;
  SafeSyncLock->Release();
  FGateTakenOver = true;
  Trace(TTraceEvent::GateOpened, this);
  Method();
}

}  // namespace safesync
