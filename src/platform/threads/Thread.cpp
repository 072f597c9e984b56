#include "safesync/Thread.h"

#include <unistd.h>

#include <cassert>
#include <chrono>
#include <cstdlib>
#include <string>
#include <system_error>

#include "platform/threads/DiagnosticsInternals.h"
#include "platform/threads/Futex.h"
#include "platform/threads/StackCache.h"
#include "platform/threads/SyncInternals.h"
#include "safesync/Exceptions.h"
#include "safesync/MainThread.h"
#include "safesync/Trace.h"

namespace safesync {

using namespace sync_internal;

namespace {

std::atomic<long> CreatedCount{0};
std::atomic<long> EndedCount{0};
std::atomic<long> FreedCount{0};

constexpr std::chrono::milliseconds kMainWaitSlice{1000};

// The resume gate (TThreadHandle::Start) has one state more than its three orders: kHeld while
// the suspended system thread has not yet gone to sleep on it, kHeldAsleep once it has said it
// will. The system thread moves kHeld to kHeldAsleep (one compare-exchange) before it sleeps;
// whoever gives the order swaps it in and makes the wake-up call only if the thread had said so.
// The two steps are read-modify-writes of the one word, so exactly one of them sees the other:
// a thread resumed before it reached its gate (the usual case for a thread resumed just after it
// was made) costs the resume no system call, and one already asleep is always woken.
constexpr std::uint32_t kHeldAsleep = TThreadHandle::kHeldAsleep;

// Gives the suspended system thread its order (kRun or kDrop); the caller holds the handle.
void OrderStart(TThreadHandle& Handle, std::uint32_t Order) {
  if (Handle.Start.exchange(Order) == kHeldAsleep) FutexWake(Handle.Start, 1);
}

// The system thread, at its gate: BLOCKS until it has its order, and returns it.
std::uint32_t AwaitStartOrder(TThreadHandle& Handle) {
  for (;;) {
    std::uint32_t Seen = TThreadHandle::kHeld;
    if (Handle.Start.compare_exchange_strong(Seen, kHeldAsleep)) Seen = kHeldAsleep;
    if (Seen != kHeldAsleep) return Seen;
    FutexWait(Handle.Start, kHeldAsleep);
  }
}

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
  const diagnostics_internal::TMainFrameScope Frame(Awaited);  // a raising pass ends it too
  Trace(TTraceEvent::WaitForStarted, Awaited);
  for (std::uint64_t Slice = 1;; ++Slice) {
    Trace(TTraceEvent::WaitSliceStarted, Awaited, Slice);
    const TMainWaitResult Result = WaitForHandleOrSyncEvent(Handle, kMainWaitSlice);
    Trace(TTraceEvent::WaitSliceEnded, Awaited, Slice,
          static_cast<std::uint64_t>(ForTrace(Result)));
    switch (Result) {
      case TMainWaitResult::HandleSignaled:
        Trace(TTraceEvent::WaitForEnded, Awaited);
        return Handle.ExitCode;
      case TMainWaitResult::SyncEventSet:
        (void)CheckSynchronize();
        break;
      case TMainWaitResult::TimedOut:
        break;  // only restarts the wait
    }
  }
}

// The one line a thread object destroyed under its running (or starting) Execute leaves. Written
// with the system call alone, since the process is past saving and may have no memory left.
[[noreturn]] void AbortDestroyedWhileRunning() noexcept {
  static constexpr char kLine[] =
      "TThread: a started thread object was destroyed before its Execute had ended (an object on "
      "the stack, or one deleted instead of freed); make thread objects with new and end them with "
      "Free, or set FreeOnTerminate\n";
  [[maybe_unused]] const ssize_t Written = write(STDERR_FILENO, kLine, sizeof kLine - 1);
  std::abort();
}

[[noreturn]] void RaiseCreationError(int Error) {
  throw EThread("Thread creation error: " + std::generic_category().message(Error));
}

// The system thread's attributes: joinable, and the stack asked for: 0 for the system's default
// (the system's own), else one of the thread layer's (StackCache.h). The stack stays the
// attributes' own, and goes back to the cache with them, until a thread runs on it (Hand).
class TThreadAttributes {
 public:
  explicit TThreadAttributes(std::size_t StackSize) {
    if (const int Error = pthread_attr_init(&FAttr); Error != 0) RaiseCreationError(Error);
    if (StackSize == 0) return;
    if (const int Error = TakeStack(StackSize, FStack); Error != 0) {
      pthread_attr_destroy(&FAttr);
      RaiseCreationError(Error);
    }
    if (const int Error = pthread_attr_setstack(&FAttr, FStack.Base, FStack.Bytes); Error != 0) {
      GiveBackStack(FStack);
      pthread_attr_destroy(&FAttr);
      RaiseCreationError(Error);
    }
  }
  ~TThreadAttributes() {
    if (FStack.Base != nullptr) GiveBackStack(FStack);
    pthread_attr_destroy(&FAttr);
  }
  TThreadAttributes(const TThreadAttributes&) = delete;
  TThreadAttributes& operator=(const TThreadAttributes&) = delete;
  const pthread_attr_t* Get() const { return &FAttr; }
  // After the thread has been made: its stack, which it now runs on.
  TStack Hand() {
    const TStack Stack = FStack;
    FStack = {};
    return Stack;
  }

 private:
  pthread_attr_t FAttr;
  TStack FStack;
};

}  // namespace

TThread::TThread(bool CreateSuspended) : TThread(CreateSuspended, 0) {}

TThread::TThread(bool CreateSuspended, std::size_t StackSize)
    : Handle(std::make_shared<TThreadHandle>()) {
  if (!CreateSuspended) {
    throw EThread("TThread: create threads suspended and call Resume once they are fully built");
  }
  UseGlobalFutexHash();  // before the first system thread (Futex.cpp says why)
  TThreadAttributes Attributes(StackSize);
  if (const int Error = pthread_create(&System, Attributes.Get(), &TThread::ThreadProc, this);
      Error != 0) {
    RaiseCreationError(Error);
  }
  const TStack Stack = Attributes.Hand();
  StackBase = Stack.Base;
  StackBytes = Stack.Bytes;
  CreatedCount.fetch_add(1, std::memory_order_relaxed);
  try {
    diagnostics_internal::Notify(this, TThreadEvent::Made);
    Trace(TTraceEvent::ThreadMade, this);
  } catch (...) {
    // No destructor runs for an object whose constructor raises: end the parked system thread
    // here, as the destructor would, so nothing is left behind.
    FreedCount.fetch_add(1, std::memory_order_relaxed);
    OrderStart(*Handle, TThreadHandle::kDrop);
    pthread_join(System, nullptr);
    GiveBackOwnStack();
    throw;
  }
}

TThread::~TThread() {
  // Free waits for the end before it deletes, and a thread that frees itself does so on its own
  // thread: a running thread reaching here from elsewhere was destroyed under its Execute, whose
  // derived part is already gone. Nothing can make that safe; say so before anything crashes.
  if (State.load() == TState::Running && !IsOwnThread()) AbortDestroyedWhileRunning();
  diagnostics_internal::Notify(this, TThreadEvent::Freed);
  Trace(TTraceEvent::ThreadFreed, this);
  FreedCount.fetch_add(1, std::memory_order_relaxed);
  if (IsOwnThread()) {
    // Freeing itself as it ends: the system thread is on its way out. One on a stack of the
    // thread layer's is joined later, when it has ended, and its stack then reused.
    if (StackBase != nullptr) {
      LeaveForJoin(System, {StackBase, StackBytes});
    } else {
      pthread_detach(System);
    }
    return;
  }
  if (State.load() == TState::Suspended) {
    // Never resumed, and not through Free: a derived constructor raised. The derived part is
    // gone, so the system thread must end without Execute, DoTerminate or any other touch of
    // the object.
    OrderStart(*Handle, TThreadHandle::kDrop);
  }
  // Free has waited for the end; the system thread only has its last instructions left.
  pthread_join(System, nullptr);
  GiveBackOwnStack();
}

void TThread::GiveBackOwnStack() {
  if (StackBase != nullptr) GiveBackStack({StackBase, StackBytes});
  StackBase = nullptr;
}

void TThread::Free() {
  if (State.load() != TState::Finished || Handle->Signaled.load() == 0) {
    assert(!IsOwnThread() && "TThread::Free: a running thread cannot free itself");
    Terminate();
    TState Expected = TState::Suspended;
    if (State.compare_exchange_strong(Expected, TState::Running)) {
      EndNeverStarted();
    } else {
      (void)WaitFor();  // Free has no exit code to give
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
  const diagnostics_internal::TMainFrameScope Frame(this);
  WaitRunningOnlyOwnRequests(this, *Keep);
}

void TThread::SetName(std::string_view Name, std::string_view SystemName) {
  if (State.load() != TState::Suspended) {
    throw EThread("TThread::SetName: name a thread before Resume, on the thread that made it");
  }
  FName.assign(Name);
  const std::string_view Short = (SystemName.empty() ? Name : SystemName).substr(0, 15);
  Short.copy(FSystemName, Short.size());
  FSystemName[Short.size()] = '\0';
  if (TraceOn()) NameTracedThread(this, FName);
}

void TThread::Resume() {
  TState Expected = TState::Suspended;
  if (!State.compare_exchange_strong(Expected, TState::Running)) return;
  Trace(TTraceEvent::ThreadResumed, this);
  // Once the gate is open the thread may run to its end and free the object: keep the handle.
  const std::shared_ptr<TThreadHandle> Keep = Handle;
  OpenResumeGate(*Keep);
}

void TThread::OpenResumeGate(TThreadHandle& Keep) { OrderStart(Keep, TThreadHandle::kRun); }

int TThread::WaitFor() {
  assert(!IsOwnThread() && "TThread::WaitFor: a thread cannot wait for itself");
  // Keep the handle even if something frees the object while we wait.
  const std::shared_ptr<TThreadHandle> Keep = Handle;
  if (IsMainThread()) return WaitOnMainThread(this, *Keep);
  return WaitForThreadHandle(*Keep);
}

void TThread::Terminate() noexcept { Terminated.store(true); }

bool TThread::Finished() const noexcept { return State.load() == TState::Finished; }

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
  RequireOwnThread("Synchronize");
  QueueAndWait(this, Method);
}

void TThread::RequireOwnThread(const char* Operation) const {
  // The one-request-at-a-time rule belongs to the object's own thread: a request made on another
  // thread's object would stand beside that thread's own requests, under one thread's name.
  if (IsOwnThread()) return;
  throw EThread(std::string(Operation) +
                ": called on a thread object from another thread; a thread may synchronize only "
                "from its own Execute");
}

bool TThread::IsOwnThread() const { return pthread_equal(System, pthread_self()) != 0; }

void* TThread::ThreadProc(void* Object) noexcept {
  TThread* const Self = static_cast<TThread*>(Object);
  // Handle is never written after the constructor made it, so this copy may be taken while the
  // rest of the object is still being built; should a derived constructor raise, ~TThread keeps
  // the base part, Handle with it, until this thread has been joined.
  const std::shared_ptr<TThreadHandle> Handle = Self->Handle;
  const std::uint32_t Order = AwaitStartOrder(*Handle);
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
    // Set by the thread itself: the name was written before Resume opened its gate.
    if (FSystemName[0] != '\0') pthread_setname_np(pthread_self(), FSystemName);
    Trace(TTraceEvent::ThreadStarted, this);
    if (!Terminated.load()) {
      diagnostics_internal::Notify(this, TThreadEvent::Starting);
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
    diagnostics_internal::Notify(this, TThreadEvent::Ended);
    Trace(TTraceEvent::ThreadEnded, this);
  } catch (...) {
    if (!FatalException) FatalException = std::current_exception();
  }
  SetSyncEvent();
  if (FreeThread) delete this;
  return Result;
}

}  // namespace safesync
