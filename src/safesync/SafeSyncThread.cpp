#include "safesync/SafeSyncThread.h"

#include <cassert>

#include "platform/threads/Exceptions.h"
#include "platform/threads/MainThread.h"
#include "platform/threads/Trace.h"

TCriticalSection* SafeSyncLock = new TCriticalSection;
TThreadMethod PendingMethod;

void TSafeSyncThread::SafeSynchronize(TThreadMethod Method) {
  assert(!IsMainThread() && "TSafeSyncThread::SafeSynchronize: never on the main thread");
  Trace(TTraceEvent::GateWaiting, this);
  FAtGate.store(true, std::memory_order_relaxed);
  SafeSyncLock->Acquire();
  FAtGate.store(false, std::memory_order_relaxed);
  Trace(TTraceEvent::GateClosed, this);
  PendingMethod = Method;
  try {
    Synchronize(TThreadMethod::Bind<&TSafeSyncThread::CallPendingMethod>(this));
  } catch (const ESyncNotQueued&) {
    // The request never reached the queue, so the main thread will not open the gate for it:
    // open it here, or every later SafeSynchronize would wait for ever.
    SafeSyncLock->Release();
    throw;
  }
  // The gate is open again: the main thread opened it as it started the method.
}

void TSafeSyncThread::CallPendingMethod() {
  assert(IsMainThread() && "TSafeSyncThread::CallPendingMethod: main thread only");
  // The copy must come before the release: once the gate is open the next worker overwrites
  // PendingMethod. The release must come before the call: the method may wait for a thread
  // that needs the gate.
  const TThreadMethod Method = PendingMethod;
  SafeSyncLock->Release();
  Trace(TTraceEvent::GateOpened, this);
  Method();
}
