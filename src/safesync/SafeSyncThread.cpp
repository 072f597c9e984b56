#include "safesync/SafeSyncThread.h"

#include <cassert>

#include "platform/threads/MainThread.h"

TCriticalSection* SafeSyncLock = new TCriticalSection;
TThreadMethod PendingMethod;

void TSafeSyncThread::SafeSynchronize(TThreadMethod Method) {
  assert(!IsMainThread() && "TSafeSyncThread::SafeSynchronize: never on the main thread");
  SafeSyncLock->Acquire();
  PendingMethod = Method;
  FHandedOver = false;
  try {
    Synchronize(TThreadMethod::Bind<&TSafeSyncThread::CallPendingMethod>(this));
  } catch (...) {
    // Raised by the method: the main thread opened the gate before it called it. Raised before
    // the request was queued: no one will start it, so the gate is still this thread's to open.
    if (!FHandedOver) SafeSyncLock->Release();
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
  FHandedOver = true;
  SafeSyncLock->Release();
  Method();
}
