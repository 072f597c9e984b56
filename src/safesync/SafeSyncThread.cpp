#include "safesync/SafeSyncThread.h"

#include <cassert>

#include "platform/threads/Exceptions.h"
#include "platform/threads/MainThread.h"
#include "platform/threads/Trace.h"

TCriticalSection* SafeSyncLock = new TCriticalSection;
TThreadMethod PendingMethod;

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
  SafeSyncLock->Acquire();
  Trace(TTraceEvent::GateClosed, this);
  PendingMethod = Method;
  try {
    Synchronize(TThreadMethod::Bind<&TSafeSyncThread::CallPendingMethod>(this));
  } catch (const ESyncNotRun&) {
    // The request never ran (it could not be queued, or its pass failed first), so the main
    // thread did not open the gate for it: open it here, or every later SafeSynchronize would
    // wait for ever.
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
