#include "safesync/SafeSyncThread.h"

#include <cassert>

#include "safesync/Exceptions.h"
#include "safesync/MainThread.h"
#include "safesync/Trace.h"

namespace safesync {

TCriticalSection* SafeSyncLock = new TCriticalSection;
TThreadMethod PendingMethod;

// The gate, closed, from Acquire until the end of SafeSynchronize, whatever leaves it: the
// gate is opened again here unless CallPendingMethod took it over (and opened it) meanwhile.
class TSafeSyncThread::TGateHold {
 public:
  explicit TGateHold(TSafeSyncThread& Thread) : FThread(Thread) {
    SafeSyncLock->Acquire();  // BLOCKS
    FThread.FGateTakenOver = false;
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
  const TThreadMethod Method = PendingMethod;
  FGateTakenOver = true;  // before the release: the worker's hold must not open it again
  SafeSyncLock->Release();
  Trace(TTraceEvent::GateOpened, this);
  Method();
}

}  // namespace safesync
