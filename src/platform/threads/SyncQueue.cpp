#include "platform/threads/SyncQueue.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "platform/threads/DiagnosticsInternals.h"
#include "platform/threads/Exceptions.h"
#include "platform/threads/MainThread.h"
#include "platform/threads/SyncInternals.h"
#include "platform/threads/Trace.h"

namespace sync_internals {
namespace {

// A request as the queue keeps it: it lives on the stack of the worker that waits for it, so
// nothing of it may be touched once its answer is out (see Run).
struct TPendingRequest : TSyncRequest {
  std::exception_ptr Error;  // written by the main thread before the answer
  const std::shared_ptr<TThreadHandle>* Handle = nullptr;  // the worker's, which outlives it
  std::uint64_t TraceId = 0;                               // 0 when not traced
};

// Request ids for the trace, from 1; taken only while tracing.
std::atomic<std::uint64_t> NextTraceId{1};
// Every pass since start-up, from 1. Main thread only.
std::uint64_t PassCount = 0;

struct TQueueState {
  std::mutex Lock;
  std::vector<TSyncRequest*> Requests;    // written under Lock
  std::condition_variable Appended;       // for WaitUntilQueued
  TSyncQueueObserver Observer = nullptr;  // written under Lock
};

// The synchronize event. Thread ends are signalled under the same lock, which is what lets a
// main-thread WaitFor wait for "the thread's end or the event" with one wait.
struct TEventState {
  std::mutex Lock;
  std::condition_variable Changed;
  std::atomic<bool> Set{false};  // written under Lock; read without it by a spinning waiter
};

struct THookState {
  std::shared_mutex Lock;
  TWakeMainThread Hook = nullptr;  // written under Lock held exclusively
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

std::atomic<TSyncPassObserver> PassObserver{nullptr};  // see SetSyncPassObserver

// How long a waiter spins before it sleeps, unless DEADLOCK_SPIN_US says otherwise (SpinLimit,
// SpinBriefly). A worker spins for the answer to
// its request; the main thread, in WaitFor, for the next request or the thread's end. Both
// usually come within a few microseconds when requests follow one another, while a sleep and
// its wake-up take tens. Only a few workers spin at once, so that spinning workers never crowd
// out the main thread they wait for; the others sleep at once, as before.
//
// A main thread that answers this fast needs a SafeSynchronize gate that cannot lose a wake-up:
// libstdc++ 12's own std::binary_semaphore can (its acquire sleeps on the counter it read before
// its spin, so a worker that saw the gate open and lost it to another sleeps on if the gate was
// opened again meanwhile). TCriticalSection's gate cannot; see its header.
constexpr std::chrono::microseconds kDefaultSpin{50};
constexpr int kMaxSpinningWorkers = 4;
std::atomic<int> SpinningWorkers{0};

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
  std::shared_lock Guard(Hook().Lock);
  if (Hook().Hook == nullptr) return;
  try {
    Hook().Hook();
  } catch (...) {
  }
}

void Append(TPendingRequest& Request) {
  TQueueState& Q = Queue();
  {
    std::lock_guard Guard(Q.Lock);
    Q.Requests.push_back(&Request);  // the one step that may raise: then nothing is queued
    if (Q.Observer != nullptr) {
      try {
        Q.Observer(Q.Requests);
      } catch (...) {  // the request is queued: nothing may take it back out of Synchronize now
      }
    }
  }
  Q.Appended.notify_all();
}

std::vector<TSyncRequest*> TakeWholeQueue() {
  std::vector<TSyncRequest*> Batch;  // empty; the queue gets its capacity
  std::vector<std::vector<TSyncRequest*>>& Spares = SpareBatches();
  if (!Spares.empty()) {
    Batch.swap(Spares.back());
    Spares.pop_back();
  }
  {
    std::lock_guard Guard(Queue().Lock);
    Batch.swap(Queue().Requests);
  }
  if (const TSyncPassObserver Hook = PassObserver.load(std::memory_order_acquire)) Hook(Batch);
  return Batch;
}

void GiveBack(std::vector<TSyncRequest*>& Batch) {
  Batch.clear();
  SpareBatches().emplace_back().swap(Batch);
}

// Takes `Thread`'s requests out of the queue, leaving the others in their order.
std::vector<TSyncRequest*> TakeRequestsOf(const TThread* Thread) {
  std::vector<TSyncRequest*> Taken;
  std::lock_guard Guard(Queue().Lock);
  std::vector<TSyncRequest*>& Requests = Queue().Requests;
  std::erase_if(Requests, [&](TSyncRequest* Request) {
    if (Request->Thread != Thread) return false;
    Taken.push_back(Request);
    return true;
  });
  return Taken;
}

bool HasRequestOf(const TThread* Thread) {
  std::lock_guard Guard(Queue().Lock);
  for (const TSyncRequest* Request : Queue().Requests)
    if (Request->Thread == Thread) return true;
  return false;
}

// PassAndPosition: for the trace (0 outside a pass).
void Run(TPendingRequest& Request, std::uint64_t PassAndPosition = 0) {
  Trace(TTraceEvent::RequestStarted, Request.Thread, Request.TraceId, PassAndPosition);
  try {
    Request.Method();
  } catch (...) {
    Request.Error = std::current_exception();
  }
  Trace(TTraceEvent::RequestFinished, Request.Thread, Request.TraceId, Request.Error ? 1 : 0);
  // After the answer the worker may return and its stack, the request with it, is gone; the
  // wake-up goes to the handle, which this copy keeps alive until it has returned.
  const std::shared_ptr<TThreadHandle> Keep = *Request.Handle;
  Keep->Answers.fetch_add(1, std::memory_order_release);
  Keep->Answers.notify_one();  // its one waiter: the thread that asked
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

std::chrono::nanoseconds ReadSpinLimit() {
  const char* Text = std::getenv("DEADLOCK_SPIN_US");
  if (Text == nullptr || *Text == '\0') return kDefaultSpin;
  char* End = nullptr;
  const long Micros = std::strtol(Text, &End, 10);
  if (*End != '\0' || Micros < 0) return kDefaultSpin;  // not a number: as if unset
  return std::chrono::microseconds(Micros);
}

}  // namespace

std::chrono::nanoseconds SpinLimit() {
  static const std::chrono::nanoseconds Limit = ReadSpinLimit();
  return Limit;
}

void SetSyncEvent() {
  TEventState& E = Event();
  {
    std::lock_guard Guard(E.Lock);
    E.Set = true;
  }
  E.Changed.notify_all();
}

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
    throw ESyncNotQueued();  // nothing is queued; from here on nothing raises until the answer
  }
  SetSyncEvent();
  CallWakeMainThread();
  auto Answered = [&] { return Answers.load(std::memory_order_acquire) != Before; };
  if (const auto Limit = SpinLimit(); Limit.count() > 0) {
    if (SpinningWorkers.fetch_add(1, std::memory_order_relaxed) < kMaxSpinningWorkers) {
      SpinBriefly(Answered, Limit);
    }
    SpinningWorkers.fetch_sub(1, std::memory_order_relaxed);
  }
  while (!Answered()) Answers.wait(Before);
  if (Request.TraceId != 0) Trace(TTraceEvent::RequestReleased, Thread, Request.TraceId);
  if (Request.Error) std::rethrow_exception(Request.Error);
}

void SignalThreadHandle(TThreadHandle& Handle, int ExitCode) {
  Handle.ExitCode = ExitCode;
  {
    std::lock_guard Guard(Event().Lock);
    Handle.Signaled.store(1, std::memory_order_release);
  }
  Event().Changed.notify_all();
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
    std::unique_lock Guard(E.Lock);
    E.Changed.wait_until(Guard, Deadline, EndedOrSet);
  }
  if (Ended()) return TMainWaitResult::HandleSignaled;
  return E.Set.load(std::memory_order_acquire) ? TMainWaitResult::SyncEventSet
                                               : TMainWaitResult::TimedOut;
}

int WaitRunningOnlyOwnRequests(const TThread* Thread, TThreadHandle& Handle) {
  TEventState& E = Event();
  auto Ended = [&] { return Handle.Signaled.load(std::memory_order_acquire) != 0; };
  // Every append sets the synchronize event under E.Lock, and the end is signalled under it, so
  // a look under E.Lock followed by a wait on E.Changed misses neither. (E.Lock, then the queue
  // lock: nothing takes them the other way round.) The event itself is left as it is: the
  // requests it stands for are still queued.
  for (;;) {
    for (TSyncRequest* Request : TakeRequestsOf(Thread))
      Run(static_cast<TPendingRequest&>(*Request));
    if (Ended()) return Handle.ExitCode;
    std::unique_lock Guard(E.Lock);
    E.Changed.wait_for(Guard, std::chrono::milliseconds(1000),
                       [&] { return Ended() || HasRequestOf(Thread); });
  }
}

}  // namespace sync_internals

using namespace sync_internals;

bool CheckSynchronize() {
  if (!IsMainThread()) RaiseNotMainThread();
  {
    std::lock_guard Guard(Event().Lock);
    Event().Set = false;
  }
  std::vector<TSyncRequest*> Batch = TakeWholeQueue();
  const std::uint64_t Pass = ++PassCount;
  diagnostics_internals::PassStarted(Pass, Batch);
  if (TraceOn()) TracePassStarted(Pass, Batch);
  for (std::size_t I = 0; I < Batch.size(); ++I) {
    diagnostics_internals::RequestStarting(I);
    Run(static_cast<TPendingRequest&>(*Batch[I]), Pass << 32 | (I + 1));
  }
  diagnostics_internals::FrameEnded();
  Trace(TTraceEvent::PassEnded, nullptr, Pass, Batch.size());
  const bool RanSomething = !Batch.empty();
  GiveBack(Batch);
  return RanSomething;
}

bool WaitForSyncEvent(std::chrono::milliseconds Timeout) {
  TEventState& E = Event();
  std::unique_lock Guard(E.Lock);
  return E.Changed.wait_for(Guard, Timeout, [&] { return E.Set.load(std::memory_order_relaxed); });
}

void SetWakeMainThread(TWakeMainThread NewHook) {
  std::unique_lock Guard(Hook().Lock);
  Hook().Hook = NewHook;
}

std::vector<TSyncRequest> SyncQueueSnapshot() {
  std::lock_guard Guard(Queue().Lock);
  std::vector<TSyncRequest> Copy;
  Copy.reserve(Queue().Requests.size());
  for (const TSyncRequest* Request : Queue().Requests) Copy.push_back(*Request);
  return Copy;
}

bool WaitUntilQueued(std::size_t Count, std::chrono::milliseconds Timeout) {
  TQueueState& Q = Queue();
  std::unique_lock Guard(Q.Lock);
  return Q.Appended.wait_for(Guard, Timeout, [&] { return Q.Requests.size() >= Count; });
}

void SetSyncQueueObserver(TSyncQueueObserver Observer) {
  std::lock_guard Guard(Queue().Lock);
  Queue().Observer = Observer;
}

void SetSyncPassObserver(TSyncPassObserver Observer) {
  PassObserver.store(Observer, std::memory_order_release);
}
