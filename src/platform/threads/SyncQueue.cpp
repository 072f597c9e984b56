#include "safesync/SyncQueue.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <memory>
#include <thread>

#include "platform/threads/DiagnosticsInternals.h"
#include "platform/threads/Mutex.h"
#include "safesync/Exceptions.h"
#include "safesync/MainThread.h"
#include "platform/threads/SyncInternals.h"
#include "platform/threads/TestingHooks.h"
#include "safesync/Trace.h"

namespace safesync {

namespace sync_internal {
namespace {

// A request as the queue keeps it: it lives on the stack of the worker that waits for it, so
// nothing of it may be touched once its answer is out (see Run).
struct TPendingRequest : TSyncRequest {
  std::exception_ptr Error;  // written by the main thread before the answer
  const std::shared_ptr<TThreadHandle>* Handle = nullptr;  // the worker's, which outlives it
  std::uint64_t TraceId = 0;                               // 0 when not traced
};

// The answers of requests that did not run, made at start-up: a worker refused for want of memory
// must not need any to be told so.
const std::exception_ptr NotQueued = std::make_exception_ptr(ESyncNotQueued());
const std::exception_ptr PassFailed = std::make_exception_ptr(ESyncPassFailed());

// Request ids for the trace, from 1; taken only while tracing.
std::atomic<std::uint64_t> NextTraceId{1};
// Every pass since start-up, from 1. Main thread only.
std::uint64_t PassCount = 0;

// What a request and its answer touch that the other side touches too, by design, one cache
// line each: the queue (its lock and vector), the vector's storage, the event (its lock and
// flag), the request on the worker's stack, and the worker's handle (Answers and AnswerSleeper;
// its reference counts, which the answer's copy moves, are on a line the worker leaves alone).
// So each shared state below starts a line of its own, with what both sides write in its first
// line and what stays read-only while nobody sleeps (the condition variables) after it, and the
// counter only workers write is kept off the lines the main thread reads.
static_assert(sizeof(TMutex) + sizeof(std::vector<TSyncRequest*>) <= kCacheLine &&
                  sizeof(TMutex) + sizeof(std::atomic<bool>) <= kCacheLine,
              "a lock and what it guards share the first line");

struct alignas(kCacheLine) TQueueState {
  TMutex Lock;
  std::vector<TSyncRequest*> Requests GUARDED_BY(Lock);
  alignas(kCacheLine) TConditionVariable Appended;  // for WaitUntilQueued
};

// The synchronize event. Thread ends are signalled under the same lock, which is what lets a
// main-thread WaitFor wait for "the thread's end or the event" with one wait.
struct alignas(kCacheLine) TEventState {
  TMutex Lock;
  // Written under Lock; read without it by a spinning waiter, so an atomic, not GUARDED_BY.
  std::atomic<bool> Set{false};
  alignas(kCacheLine) TConditionVariable Changed;
};

struct alignas(kCacheLine) THookState {
  TSharedMutex Lock;
  TWakeMainThread Hook GUARDED_BY(Lock) = nullptr;  // written with Lock held exclusively
};

// Process-wide, made on first use and never destroyed (see the header).
TQueueState& Queue() {
  static auto* const State = new TQueueState;
  return *State;
}
TEventState& Event() {
  static auto* const State = new TEventState;
  return *State;
}
THookState& Hook() {
  static auto* const State = new THookState;
  return *State;
}

// How long a waiter spins before it sleeps, unless a test or benchmark sets another limit
// (SpinLimit, SpinBriefly). A worker spins for the answer to its request; the main thread, in
// WaitFor, for the next request or the thread's end. Both usually come within a few microseconds
// when requests follow one another, while a sleep and its wake-up take tens. Only a few workers
// spin at once, so that spinning workers never crowd out the main thread they wait for; the others
// sleep at once, as before.
//
// A main thread that answers this fast needs a SafeSynchronize gate that cannot lose a wake-up:
// libstdc++ 12's own std::binary_semaphore can (its acquire sleeps on the counter it read before
// its spin, so a worker that saw the gate open and lost it to another sleeps on if the gate was
// opened again meanwhile). TCriticalSection's gate cannot; see its header.
constexpr std::chrono::microseconds kDefaultSpin{50};
constexpr int kMaxSpinningWorkers = 4;
// A line of its own (see kCacheLine): only workers write it, and the variables the linker would
// put beside it are read by the main thread on every pass.
struct alignas(kCacheLine) TSpinningWorkers {
  std::atomic<int> Count{0};
};
TSpinningWorkers SpinningWorkers;

// Batch vectors that finished passes leave behind, so that the queue keeps its capacity from
// pass to pass instead of allocating anew after every one. One per nesting level at most.
// Main thread only.
std::vector<std::vector<TSyncRequest*>>& SpareBatches() {
  static auto* const Spares = new std::vector<std::vector<TSyncRequest*>>;
  return *Spares;
}

// Never raises: it is called once the request is queued, and a worker that left Synchronize
// then would leave the queue pointing into a stack frame that is gone. A hook that fails only
// costs the wake-up; the event is set, and the loop's next turn services the queue.
void CallWakeMainThread() noexcept {
  const TSharedLock Guard(Hook().Lock);
  if (Hook().Hook == nullptr) return;
  try {
    Hook().Hook();
  } catch (...) {
  }
}

void Append(TPendingRequest& Request) {
  TQueueState& Q = Queue();
  {
    const TMutexLock Guard(Q.Lock);
    Q.Requests.push_back(&Request);  // the one step that may raise: then nothing is queued
    if (const auto Observer = QueueObserverSlot.load(std::memory_order_acquire)) {
      try {
        Observer(Q.Requests);
      } catch (...) {  // the request is queued: nothing may take it back out of Synchronize now
      }
    }
  }
  Q.Appended.NotifyAll();
}

// The vector a pass takes the queue into: a spare one if there is one, else a new empty one
// (the queue then gets its capacity). The one step of a pass that may raise before the take (no
// memory for the list of spares, made on first use); it comes before the event is reset, so that
// a pass that fails here leaves the queue and its event as they were.
std::vector<TSyncRequest*> SpareBatch() {
  std::vector<TSyncRequest*> Batch;
  std::vector<std::vector<TSyncRequest*>>& Spares = SpareBatches();
  if (!Spares.empty()) {
    Batch.swap(Spares.back());
    Spares.pop_back();
  }
  return Batch;
}

void ResetSyncEvent() noexcept {
  const TMutexLock Guard(Event().Lock);
  Event().Set = false;
}

void CallPassObserver(const std::vector<TSyncRequest*>& Batch) {
  if (const auto Hook = PassObserverSlot.load(std::memory_order_acquire)) Hook(Batch);
}

void AnswerUnrun(const std::vector<TSyncRequest*>& Batch, std::size_t From) noexcept;

// Takes the whole queue into `Batch` (empty; the queue gets its capacity) and shows the batch to
// the pass observer at once, before anything else of the pass: the seam at which a request that
// arrives must find its event standing. From the take on, the batch is the pass's alone, and a
// request of it dropped would leave its worker waiting for ever: should the observer raise, every
// request of the batch is answered unrun (see RunBatch).
void TakeWholeQueue(std::vector<TSyncRequest*>& Batch) {
  {
    const TMutexLock Guard(Queue().Lock);
    Batch.swap(Queue().Requests);
  }
  try {
    CallPassObserver(Batch);
  } catch (...) {
    AnswerUnrun(Batch, 0);
    throw;
  }
}

// Keeps the batch's capacity for a later pass, if there is room to keep it.
void GiveBack(std::vector<TSyncRequest*>& Batch) noexcept {
  Batch.clear();
  try {
    SpareBatches().emplace_back().swap(Batch);
  } catch (...) {  // no room for the spare: the next take allocates anew
  }
}

// Takes the first of `Thread`'s requests out of the queue, leaving the others in their order;
// nullptr when it has none. Allocates nothing, so no request can be lost half taken.
TSyncRequest* TakeRequestOf(const TThread* Thread) {
  const TMutexLock Guard(Queue().Lock);
  std::vector<TSyncRequest*>& Requests = Queue().Requests;
  const auto Found =
      std::find_if(Requests.begin(), Requests.end(),
                   [&](const TSyncRequest* Request) { return Request->Thread == Thread; });
  if (Found == Requests.end()) return nullptr;
  TSyncRequest* const Taken = *Found;
  Requests.erase(Found);
  return Taken;
}

bool HasRequestOf(const TThread* Thread) {
  const TMutexLock Guard(Queue().Lock);
  for (const TSyncRequest* Request : Queue().Requests)
    if (Request->Thread == Thread) return true;
  return false;
}

void Answer(TPendingRequest& Request) noexcept {
  // After the answer the worker may return, free its thread object and end: its stack, the
  // request with it, and the object's own handle pointer are gone. The wake-up goes through
  // this copy, taken while the request was still alive, which keeps the handle until it has
  // returned.
  const std::shared_ptr<TThreadHandle> Keep = *Request.Handle;
  // Answer first, then look for an announced sleeper: the mirror of SleepUntilAnswered, and the
  // store-buffer pattern (each side writes one word, then reads the other's), as in the gate.
  // Both steps must be seq_cst, not acquire and release: with a release answer, the answer can
  // wait in this core's store buffer while the load below already reads "no sleeper", and the
  // worker, announcing itself meanwhile, still reads the old count and sleeps with nobody to
  // wake it. The answer is also the release that hands the request's outcome (Error) over.
  Keep->Answers.fetch_add(1, std::memory_order_seq_cst);
  DEADLOCK_SEAM(RequestAnswered, &Keep->Answers);  // between the two steps
  if (Keep->AnswerSleeper.load(std::memory_order_seq_cst) != 0) {
    FutexWake(Keep->Answers, 1);  // its one waiter
  }
}

// Runs the request and answers it; raises only once the answer is out. A trace record that
// cannot be made (no memory for the ring) before the method means the method does not run: the
// request is answered with ESyncPassFailed. One that cannot be made after it leaves the
// method's own outcome as the answer. Either way the failure goes on, to the caller's pass.
// PassAndPosition: for the trace (0 outside a pass).
void Run(TPendingRequest& Request, std::uint64_t PassAndPosition = 0) {
  try {
    Trace(TTraceEvent::RequestStarted, Request.Thread, Request.TraceId, PassAndPosition);
  } catch (...) {
    Request.Error = PassFailed;
    Answer(Request);
    throw;
  }
  try {
    Request.Method();
  } catch (...) {
    Request.Error = std::current_exception();
  }
  std::exception_ptr TraceFailure;
  try {
    Trace(TTraceEvent::RequestFinished, Request.Thread, Request.TraceId, Request.Error ? 1 : 0);
  } catch (...) {
    TraceFailure = std::current_exception();
  }
  Answer(Request);
  if (TraceFailure) std::rethrow_exception(TraceFailure);
}

// Answers, unrun, the requests of a failed pass that it had not reached.
void AnswerUnrun(const std::vector<TSyncRequest*>& Batch, std::size_t From) noexcept {
  for (std::size_t I = From; I < Batch.size(); ++I) {
    auto& Request = static_cast<TPendingRequest&>(*Batch[I]);
    Request.Error = PassFailed;
    Answer(Request);
  }
}

void TracePassStarted(std::uint64_t Pass, const std::vector<TSyncRequest*>& Batch) {
  TraceRecord(TTraceEvent::PassStarted, nullptr, Pass, Batch.size());
  for (std::size_t I = 0; I < Batch.size(); ++I) {
    const auto& Request = static_cast<const TPendingRequest&>(*Batch[I]);
    TraceRecord(TTraceEvent::RequestTaken, Request.Thread, Request.TraceId, Pass << 32 | (I + 1));
  }
}

[[noreturn]] void RaiseNotMainThread() {
  char Message[96];
  std::snprintf(Message, sizeof Message,
                "CheckSynchronize called from thread $%lx, which is NOT the main thread",
                CurrentThreadId());
  throw EThread(Message);
}

}  // namespace

std::atomic<testing_internal::TSyncQueueObserver> QueueObserverSlot{nullptr};
std::atomic<testing_internal::TSyncPassObserver> PassObserverSlot{nullptr};
std::atomic<std::chrono::nanoseconds::rep> SpinLimitSlot{
    std::chrono::nanoseconds(kDefaultSpin).count()};

std::chrono::nanoseconds SpinLimit() {
  // Changed only while no thread exists (TScopedSpinLimit), so relaxed is enough.
  return std::chrono::nanoseconds(SpinLimitSlot.load(std::memory_order_relaxed));
}

void SetSyncEvent() {
  TEventState& E = Event();
  {
    const TMutexLock Guard(E.Lock);
    E.Set = true;
  }
  E.Changed.NotifyAll();
}

namespace {

// A last short look before the worker sleeps for its answer, the one the C++ library's atomic
// wait makes before its sleep (12 looks with a pause, then 4 after giving the core away), and
// made whatever the spin limit, as that one was. With more workers than cores, a worker that
// gives its core away lets the others queue and the main thread answer, and often has its
// answer without a sleep and a wake-up.
template <class TReady>
bool PollBriefly(TReady Ready) {
  for (int I = 0; I < 16; ++I) {
    if (Ready()) return true;
    if (I < 12) {
      RelaxCpu();
    } else {
      std::this_thread::yield();
    }
  }
  return Ready();
}

// The worker's sleep until the main thread answers: it announces itself as a sleeper, then looks
// at the answers again, so that an answer either comes before the look (and the worker does not
// sleep) or sees the announcement (and wakes it); FutexWait's own look covers the rest. May
// return with no answer yet (a stray wake-up): the caller looks again.
void SleepUntilAnswered(TThreadHandle& Handle, std::uint32_t Before) {
  DEADLOCK_SEAM(AnswerAnnouncing, &Handle.Answers);
  // The other half of the store-buffer pattern in Answer, so seq_cst on both steps too: a
  // release announce could still sit in this core's store buffer while the look below reads the
  // old count, and the answer meanwhile would read no sleeper; both would miss each other.
  Handle.AnswerSleeper.store(1, std::memory_order_seq_cst);
  if (Handle.Answers.load(std::memory_order_seq_cst) == Before) {
    FutexWait(Handle.Answers, Before);
  }
  Handle.AnswerSleeper.store(0, std::memory_order_relaxed);  // read by the next answer, after the
                                                             // queue's lock has ordered them
}

}  // namespace

void QueueAndWait(const TThread* Thread, const std::shared_ptr<TThreadHandle>& Handle,
                  TThreadMethod Method) {
  // One request at a time per thread (its own Execute makes them), so the next answer is ours.
  std::atomic<std::uint32_t>& Answers = Handle->Answers;
  const std::uint32_t Before = Answers.load(std::memory_order_relaxed);
  TPendingRequest Request;
  Request.Method = Method;
  Request.Thread = Thread;
  Request.Handle = &Handle;
  try {
    if (TraceOn()) {
      Request.TraceId = NextTraceId.fetch_add(1, std::memory_order_relaxed);
      TraceRecord(TTraceEvent::RequestQueued, Thread, Request.TraceId);
    }
    Append(Request);
  } catch (...) {
    // Nothing is queued; from here on nothing raises until the answer.
    std::rethrow_exception(NotQueued);
  }
  SetSyncEvent();
  CallWakeMainThread();
  auto Answered = [&] { return Answers.load(std::memory_order_acquire) != Before; };
  if (const auto Limit = SpinLimit(); Limit.count() > 0) {
    if (SpinningWorkers.Count.fetch_add(1, std::memory_order_relaxed) < kMaxSpinningWorkers) {
      SpinBriefly(Answered, Limit);
    }
    SpinningWorkers.Count.fetch_sub(1, std::memory_order_relaxed);
  }
  if (!PollBriefly(Answered)) {
    while (!Answered()) SleepUntilAnswered(*Handle, Before);
  }
  if (Request.TraceId != 0) Trace(TTraceEvent::RequestReleased, Thread, Request.TraceId);
  if (Request.Error) std::rethrow_exception(Request.Error);
}

void SignalThreadHandle(TThreadHandle& Handle, int ExitCode) {
  Handle.ExitCode = ExitCode;
  {
    const TMutexLock Guard(Event().Lock);
    Handle.Signaled.store(1, std::memory_order_release);
  }
  Event().Changed.NotifyAll();
  Handle.Signaled.notify_all();
}

int WaitForThreadHandle(TThreadHandle& Handle) {
  while (Handle.Signaled.load(std::memory_order_acquire) == 0) Handle.Signaled.wait(0);
  return Handle.ExitCode;
}

TMainWaitResult WaitForHandleOrSyncEvent(TThreadHandle& Handle, std::chrono::milliseconds Timeout) {
  TEventState& E = Event();
  const auto Deadline = std::chrono::steady_clock::now() + Timeout;
  auto Ended = [&] { return Handle.Signaled.load(std::memory_order_acquire) != 0; };
  auto EndedOrSet = [&] { return Ended() || E.Set.load(std::memory_order_acquire); };
  const auto Limit = SpinLimit();
  if (Limit.count() == 0 || !SpinBriefly(EndedOrSet, Limit)) {
    const TMutexLock Guard(E.Lock);
    E.Changed.WaitUntil(E.Lock, Deadline, EndedOrSet);
  }
  if (Ended()) return TMainWaitResult::HandleSignaled;
  return E.Set.load(std::memory_order_acquire) ? TMainWaitResult::SyncEventSet
                                               : TMainWaitResult::TimedOut;
}

namespace {

// One wait slice of WaitRunningOnlyOwnRequests, and what ended it: the thread's end, a request
// of its own (traced as the event that stands for it), or the time-out.
TTraceWaitEnd WaitForEndOrOwnRequest(const TThread* Thread, TThreadHandle& Handle) {
  TEventState& E = Event();
  auto Ended = [&] { return Handle.Signaled.load(std::memory_order_acquire) != 0; };
  // Every append sets the synchronize event under E.Lock, and the end is signalled under it, so
  // a look under E.Lock followed by a wait on E.Changed misses neither. (E.Lock, then the queue
  // lock: nothing takes them the other way round.) The event itself is left as it is: the
  // requests it stands for are still queued.
  const TMutexLock Guard(E.Lock);
  const bool Woken = E.Changed.WaitFor(E.Lock, std::chrono::milliseconds(1000),
                                       [&] { return Ended() || HasRequestOf(Thread); });
  if (!Woken) return TTraceWaitEnd::TimedOut;
  return Ended() ? TTraceWaitEnd::ThreadEnded : TTraceWaitEnd::SyncEventSet;
}

}  // namespace

int WaitRunningOnlyOwnRequests(const TThread* Thread, TThreadHandle& Handle) {
  Trace(TTraceEvent::WaitForStarted, Thread);
  for (std::uint64_t Slice = 1;; ++Slice) {
    while (TSyncRequest* Request = TakeRequestOf(Thread))
      Run(static_cast<TPendingRequest&>(*Request));
    if (Handle.Signaled.load(std::memory_order_acquire) != 0) break;
    Trace(TTraceEvent::WaitSliceStarted, Thread, Slice);
    const TTraceWaitEnd How = WaitForEndOrOwnRequest(Thread, Handle);
    Trace(TTraceEvent::WaitSliceEnded, Thread, Slice, static_cast<std::uint64_t>(How));
  }
  Trace(TTraceEvent::WaitForEnded, Thread);
  return Handle.ExitCode;
}

}  // namespace sync_internal

using namespace sync_internal;

namespace {

// Runs a batch that has been taken. Every request of it gets its answer, whatever happens: one
// that the pass could not reach because its bookkeeping (the picture, the trace, an observer)
// raised is answered with ESyncPassFailed, and the failure then leaves the pass.
void RunBatch(const std::vector<TSyncRequest*>& Batch) {
  std::size_t Unanswered = 0;  // the requests before it have their answers
  try {
    const std::uint64_t Pass = ++PassCount;
    {
      const diagnostics_internal::TMainFrameScope Frame(Pass, Batch);
      if (TraceOn()) TracePassStarted(Pass, Batch);
      for (std::size_t I = 0; I < Batch.size(); ++I) {
        diagnostics_internal::RequestStarting(I);
        Unanswered = I + 1;  // Run answers its request even when it raises
        Run(static_cast<TPendingRequest&>(*Batch[I]), Pass << 32 | (I + 1));
      }
    }
    Trace(TTraceEvent::PassEnded, nullptr, Pass, Batch.size());
  } catch (...) {
    AnswerUnrun(Batch, Unanswered);
    throw;
  }
}

}  // namespace

bool CheckSynchronize() {
  if (!IsMainThread()) RaiseNotMainThread();
  std::vector<TSyncRequest*> Batch = SpareBatch();  // may raise: nothing is reset or taken yet
  // Reset before the take: a request appended after the take sets the event again for a later
  // pass, while one appended before it is in this batch.
  ResetSyncEvent();
  try {
    TakeWholeQueue(Batch);
    RunBatch(Batch);
  } catch (...) {
    GiveBack(Batch);
    throw;
  }
  const bool RanSomething = !Batch.empty();
  GiveBack(Batch);
  return RanSomething;
}

bool WaitForSyncEvent(std::chrono::milliseconds Timeout) {
  TEventState& E = Event();
  const TMutexLock Guard(E.Lock);
  return E.Changed.WaitFor(E.Lock, Timeout, [&] { return E.Set.load(std::memory_order_relaxed); });
}

void SetWakeMainThread(TWakeMainThread NewHook) {
  const TExclusiveLock Guard(Hook().Lock);
  Hook().Hook = NewHook;
}

std::vector<TSyncRequest> SyncQueueSnapshot() {
  const TMutexLock Guard(Queue().Lock);
  std::vector<TSyncRequest> Copy;
  Copy.reserve(Queue().Requests.size());
  for (const TSyncRequest* Request : Queue().Requests) Copy.push_back(*Request);
  return Copy;
}

bool WaitUntilQueued(std::size_t Count, std::chrono::milliseconds Timeout) {
  TQueueState& Q = Queue();
  const TMutexLock Guard(Q.Lock);
  return Q.Appended.WaitFor(Q.Lock, Timeout,
                            [&]() REQUIRES(Q.Lock) { return Q.Requests.size() >= Count; });
}

}  // namespace safesync
