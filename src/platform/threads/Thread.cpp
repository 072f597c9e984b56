#include "platform/threads/Thread.h"

#include <cassert>
#include <chrono>
#include <string>
#include <system_error>

#include "platform/threads/DiagnosticsInternals.h"
#include "platform/threads/Exceptions.h"
#include "platform/threads/MainThread.h"
#include "platform/threads/SyncInternals.h"
#include "platform/threads/Trace.h"

using namespace sync_internals;

namespace {

std::atomic<long> CreatedCount{0};
std::atomic<long> EndedCount{0};
std::atomic<long> FreedCount{0};

constexpr std::chrono::milliseconds kMainWaitSlice{1000};

TTraceWaitEnd ForTrace(TMainWaitResult Result) {
  switch (Result) {
    case TMainWaitResult::HandleSignaled:
      return TTraceWaitEnd::ThreadEnded;
    case TMainWaitResult::SyncEventSet:
      return TTraceWaitEnd::SyncEventSet;
    case TMainWaitResult::TimedOut:
      break;
  }
  return TTraceWaitEnd::TimedOut;
}

int WaitOnMainThread(const TThread* Awaited, TThreadHandle& Handle) {
  diagnostics_internals::WaitForStarted(Awaited);
  Trace(TTraceEvent::WaitForStarted, Awaited);
  for (std::uint64_t Slice = 1;; ++Slice) {
    Trace(TTraceEvent::WaitSliceStarted, Awaited, Slice);
    const TMainWaitResult Result = WaitForHandleOrSyncEvent(Handle, kMainWaitSlice);
    Trace(TTraceEvent::WaitSliceEnded, Awaited, Slice,
          static_cast<std::uint64_t>(ForTrace(Result)));
    switch (Result) {
      case TMainWaitResult::HandleSignaled:
        diagnostics_internals::FrameEnded();
        Trace(TTraceEvent::WaitForEnded, Awaited);
        return Handle.ExitCode;
      case TMainWaitResult::SyncEventSet:
        CheckSynchronize();
        break;
      case TMainWaitResult::TimedOut:
        break;  // only restarts the wait
    }
  }
}

[[noreturn]] void RaiseCreationError(int Error) {
  throw EThread("Thread creation error: " + std::generic_category().message(Error));
}

// The system thread's attributes: joinable, and the stack asked for (0: the system's default).
class TThreadAttributes {
 public:
  explicit TThreadAttributes(std::size_t StackSize) {
    if (const int Error = pthread_attr_init(&FAttr); Error != 0) RaiseCreationError(Error);
    if (StackSize == 0) return;
    if (const int Error = pthread_attr_setstacksize(&FAttr, StackSize); Error != 0) {
      pthread_attr_destroy(&FAttr);
      RaiseCreationError(Error);
    }
  }
  ~TThreadAttributes() { pthread_attr_destroy(&FAttr); }
  TThreadAttributes(const TThreadAttributes&) = delete;
  TThreadAttributes& operator=(const TThreadAttributes&) = delete;
  const pthread_attr_t* Get() const { return &FAttr; }

 private:
  pthread_attr_t FAttr;
};

}  // namespace

TThread::TThread(bool CreateSuspended) : TThread(CreateSuspended, 0) {}

TThread::TThread(bool CreateSuspended, std::size_t StackSize)
    : Handle(std::make_shared<TThreadHandle>()) {
  if (!CreateSuspended) {
    throw EThread("TThread: create threads suspended and call Resume once they are fully built");
  }
  const TThreadAttributes Attributes(StackSize);
  if (const int Error = pthread_create(&System, Attributes.Get(), &TThread::ThreadProc, this);
      Error != 0) {
    RaiseCreationError(Error);
  }
  CreatedCount.fetch_add(1, std::memory_order_relaxed);
  try {
    diagnostics_internals::Notify(this, TThreadEvent::Made);
    Trace(TTraceEvent::ThreadMade, this);
  } catch (...) {
    // No destructor runs for an object whose constructor raises: end the parked system thread
    // here, as the destructor would, so nothing is left behind.
    FreedCount.fetch_add(1, std::memory_order_relaxed);
    Handle->Start.store(TThreadHandle::kDrop);
    FutexWake(Handle->Start, 1);
    pthread_join(System, nullptr);
    throw;
  }
}

TThread::~TThread() {
  diagnostics_internals::Notify(this, TThreadEvent::Freed);
  Trace(TTraceEvent::ThreadFreed, this);
  FreedCount.fetch_add(1, std::memory_order_relaxed);
  if (IsOwnThread()) {
    pthread_detach(System);  // freeing itself as it ends: the system thread is on its way out
    return;
  }
  if (State.load() == TState::Suspended) {
    // Never resumed, and not through Free: a derived constructor raised. The derived part is
    // gone, so the system thread must end without Execute, DoTerminate or any other touch of
    // the object.
    Handle->Start.store(TThreadHandle::kDrop);
    FutexWake(Handle->Start, 1);
  }
  // Free has waited for the end; the system thread only has its last instructions left.
  pthread_join(System, nullptr);
}

void TThread::Free() {
  if (State.load() != TState::Finished || Handle->Signaled.load() == 0) {
    assert(!IsOwnThread() && "TThread::Free: a running thread cannot free itself");
    Terminate();
    TState Expected = TState::Suspended;
    if (State.compare_exchange_strong(Expected, TState::Running)) {
      EndNeverStarted();
    } else {
      WaitFor();
    }
  }
  delete this;
}

void TThread::EndNeverStarted() {
  const std::shared_ptr<TThreadHandle> Keep = Handle;
  OpenResumeGate(*Keep);  // Terminated is set: it runs no Execute, only its end
  if (!IsMainThread()) {
    WaitForThreadHandle(*Keep);
    return;
  }
  // Free is often called from inside a method (a click handler whose next thread could not be
  // made): a pass here would run other threads' requests on that method's stack.
  diagnostics_internals::WaitForStarted(this);
  WaitRunningOnlyOwnRequests(this, *Keep);
  diagnostics_internals::FrameEnded();
}

void TThread::Resume() {
  TState Expected = TState::Suspended;
  if (!State.compare_exchange_strong(Expected, TState::Running)) return;
  Trace(TTraceEvent::ThreadResumed, this);
  // Once the gate is open the thread may run to its end and free the object: keep the handle.
  const std::shared_ptr<TThreadHandle> Keep = Handle;
  OpenResumeGate(*Keep);
}

void TThread::OpenResumeGate(TThreadHandle& Keep) {
  Keep.Start.store(TThreadHandle::kRun);
  FutexWake(Keep.Start, 1);
}

int TThread::WaitFor() {
  assert(!IsOwnThread() && "TThread::WaitFor: a thread cannot wait for itself");
  // Keep the handle even if something frees the object while we wait.
  const std::shared_ptr<TThreadHandle> Keep = Handle;
  if (IsMainThread()) return WaitOnMainThread(this, *Keep);
  return WaitForThreadHandle(*Keep);
}

void TThread::Terminate() { Terminated.store(true); }

bool TThread::Finished() const { return State.load() == TState::Finished; }

TThread::TCounts TThread::Counts() {
  return {CreatedCount.load(), EndedCount.load(), FreedCount.load()};
}

void TThread::DoTerminate() {
  if (!OnTerminate.IsEmpty()) Synchronize(TThreadMethod::Bind<&TThread::CallOnTerminate>(this));
}

void TThread::CallOnTerminate() { OnTerminate(); }

void TThread::Synchronize(TThreadMethod Method) {
  if (IsMainThread()) {
    Method();
    return;
  }
  QueueAndWait(this, Handle, Method);
}

bool TThread::IsOwnThread() const { return pthread_equal(System, pthread_self()) != 0; }

void* TThread::ThreadProc(void* Object) noexcept {
  TThread* const Self = static_cast<TThread*>(Object);
  // Handle is never written after the constructor made it, so this copy may be taken while the
  // rest of the object is still being built; should a derived constructor raise, ~TThread keeps
  // the base part, Handle with it, until this thread has been joined.
  const std::shared_ptr<TThreadHandle> Handle = Self->Handle;
  std::uint32_t Order = TThreadHandle::kHeld;
  while ((Order = Handle->Start.load()) == TThreadHandle::kHeld) {
    FutexWait(Handle->Start, TThreadHandle::kHeld);
  }
  const int ExitCode = Order == TThreadHandle::kRun ? Self->RunToEnd() : 0;
  // From here on the object may be gone: only the shared handle is touched.
  EndedCount.fetch_add(1, std::memory_order_relaxed);
  TraceThreadEnding();
  SignalThreadHandle(*Handle, ExitCode);
  return nullptr;
}

// What fails here (a trace record or the observer without memory) is kept like what Execute
// raises: this runs under the noexcept ThreadProc.
int TThread::RunToEnd() {
  try {
    Trace(TTraceEvent::ThreadStarted, this);
    if (!Terminated.load()) {
      diagnostics_internals::Notify(this, TThreadEvent::Starting);
      Execute();
    }
  } catch (...) {
    FatalException = std::current_exception();
  }
  const bool FreeThread = FreeOnTerminate;
  const int Result = ReturnValue;
  try {
    DoTerminate();
  } catch (...) {
    if (!FatalException) FatalException = std::current_exception();
  }
  State.store(TState::Finished);
  try {
    diagnostics_internals::Notify(this, TThreadEvent::Ended);
    Trace(TTraceEvent::ThreadEnded, this);
  } catch (...) {
    if (!FatalException) FatalException = std::current_exception();
  }
  SetSyncEvent();
  if (FreeThread) delete this;
  return Result;
}
