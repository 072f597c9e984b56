#include "safesync/SyncQueue.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "platform/threads/SyncInternals.h"
#include "platform/threads/SyncObservers.h"
#include "platform/threads/TestingHooks.h"
#include "safesync/Exceptions.h"
#include "safesync/MainThread.h"
#include "safesync/Trace.h"

namespace safesync {

namespace sync_internal {
namespace {

// The answers of requests that did not run, made at start-up: a worker refused for want of memory
// must not need any to be told so.
const std::exception_ptr NotQueued = std::make_exception_ptr(ESyncNotQueued());
const std::exception_ptr PassFailed = std::make_exception_ptr(ESyncPassFailed());

// The queue is two lists. Workers push their requests onto the head's list, newest first, with
// one compare-exchange each. The main thread takes that list whole with one exchange and
// reverses it into arrival order, onto the end of its backlog: what it has taken off the head
// but not yet run (a pass takes the backlog whole; WaitRunningOnlyOwnRequests leaves there the
// requests it does not run). In arrival order the queue is the backlog, then the head's list
// from its oldest to its newest. The synchronize event is "the queue is not empty", or a
// thread's end (Kicked) since the last pass.
//
// What a request moves between the worker and the main thread, one cache line each: the head
// (the worker's compare-exchange, the main thread's exchange) and the request itself (written
// by the worker, read and answered by the main thread, read by the worker again). The take lock
// and the backlog are the main thread's alone but for snapshots; the wake word is written only
// by a thread that goes to sleep. Each starts a line of its own.
struct alignas(kCacheLine) TQueueHead {
  std::atomic<TSyncNode*> Newest{nullptr};
};

// Held by the main thread while it takes the head's list or changes the backlog, and by a
// snapshot while it walks either list: a request in either list has no answer yet, so its
// worker and its frame are there as long as the request stays in a list, which is as long as
// the snapshot holds the lock. Uncontended but for snapshots: one lock per pass, on a line the
// main thread keeps.
struct alignas(kCacheLine) TTakenState {
  std::mutex Lock;
  TSyncNode* BacklogFirst = nullptr;  // written under Lock, by the main thread only
  TSyncNode* BacklogLast = nullptr;   // written under Lock, by the main thread only
  std::size_t BacklogSize = 0;        // written under Lock, by the main thread only
};

// Where the main thread (in WaitFor or WaitForSyncEvent) and WaitUntilQueued sleep until the
// queue is not empty, a thread's end or the time-out.
struct alignas(kCacheLine) TEventState {
  TWakeWord Sleepers;
  // A thread's end since the last pass: set by SetSyncEvent, reset by the next pass. seq_cst
  // (WakeWord.h); read by every pass, written only when a thread ends, so its line stays shared.
  alignas(kCacheLine) std::atomic<bool> Kicked{false};
};

struct alignas(kCacheLine) THookState {
  std::shared_mutex Lock;
  TWakeMainThread Hook = nullptr;  // written under Lock held exclusively
};

// Process-wide, made on first use and never destroyed (see the header).
TQueueHead& Head() {
  static auto* const State = new TQueueHead;
  return *State;
}
TTakenState& Taken() {
  static auto* const State = new TTakenState;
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

// A batch a pass has taken: its requests in arrival order, through Next.
struct TBatch {
  TSyncNode* First = nullptr;
  std::size_t Size = 0;
};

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

// Pushes the request onto the head's list; returns whether the list was empty, that is whether
// this request is the one that set the event. Release, so that whoever takes the request reads it
// as written; seq_cst, because it is the waker's change in the wake word's store-buffer pattern
// (WakeWord.h). A failed compare-exchange has only reloaded the head: relaxed.
bool Push(TSyncNode& Node) noexcept {
  std::atomic<TSyncNode*>& Newest = Head().Newest;
  TSyncNode* Seen = Newest.load(std::memory_order_relaxed);
  do {
    Node.Next = Seen;
  } while (!Newest.compare_exchange_weak(Seen, &Node, std::memory_order_seq_cst,
                                         std::memory_order_relaxed));
  return Seen == nullptr;
}

// The queue in arrival order, from a walk under the take lock (held by the caller).
std::vector<TSyncRequest*> QueueInOrder(const TTakenState& T) {
  std::vector<TSyncRequest*> Order;
  for (TSyncNode* Node = T.BacklogFirst; Node != nullptr; Node = Node->Next) Order.push_back(Node);
  const std::size_t Taken = Order.size();
  for (TSyncNode* Node = Head().Newest.load(std::memory_order_acquire); Node != nullptr;
       Node = Node->Next)
    Order.push_back(Node);
  std::reverse(Order.begin() + static_cast<std::ptrdiff_t>(Taken), Order.end());
  return Order;
}

// With a queue observer installed, the push is made under the take lock and the observer sees
// the whole queue with it, as nothing can take a request meanwhile. What the observer, or the
// copy made for it, raises is dropped: the request is queued, and nothing may take it back out
// of Synchronize now.
bool PushObserved(TSyncNode& Node, testing_internal::TSyncQueueObserver Observer) noexcept {
  TTakenState& T = Taken();
  std::lock_guard Guard(T.Lock);
  const bool WasEmpty = Push(Node);
  try {
    const std::vector<TSyncRequest*> Order = QueueInOrder(T);
    Observer(Order);
  } catch (...) {
  }
  return WasEmpty;
}

// Queues the request and sets the event; allocates nothing and never raises.
void Append(TSyncNode& Node) noexcept {
  const auto Observer = QueueObserverSlot.load(std::memory_order_acquire);
  const bool SetTheEvent = Observer == nullptr ? Push(Node) : PushObserved(Node, Observer);
  Event().Sleepers.WakeAnnounced();
  // The request that made the head's list non-empty wakes the loop; the others find a wake-up
  // already called for, whose pass takes them too unless it has taken its batch already, and then
  // the request that found the list empty after it calls anew. (So a request pushed behind one
  // whose worker has not yet made its call waits for that worker to be scheduled again.)
  if (SetTheEvent) CallWakeMainThread();
}

// Moves what stands at the head onto the end of the backlog, in arrival order. Main thread, under
// the take lock. Acquire: the requests are read as their workers wrote them. A head seen empty is
// left alone, so that a pass with nothing new does not take the head's line from the workers.
void DrainHead(TTakenState& T) noexcept {
  std::atomic<TSyncNode*>& Newest = Head().Newest;
  if (Newest.load(std::memory_order_acquire) == nullptr) return;
  TSyncNode* Node = Newest.exchange(nullptr, std::memory_order_acquire);
  TSyncNode* const Last = Node;
  TSyncNode* Oldest = nullptr;
  while (Node != nullptr) {
    TSyncNode* const Older = Node->Next;
    Node->Next = Oldest;
    Oldest = Node;
    Node = Older;
    ++T.BacklogSize;
  }
  if (T.BacklogLast != nullptr) {
    T.BacklogLast->Next = Oldest;
  } else {
    T.BacklogFirst = Oldest;
  }
  T.BacklogLast = Last;
}

bool QueueLooksEmpty() noexcept {
  return Head().Newest.load(std::memory_order_seq_cst) == nullptr &&
         Taken().BacklogFirst == nullptr;  // main thread only
}

// The event as the main thread sees it. Main thread only (it reads the backlog).
bool EventIsSet() noexcept {
  return !QueueLooksEmpty() || Event().Kicked.load(std::memory_order_seq_cst);
}

// A thread's end stands for a pass no more once a pass starts. Only written when set, so that the
// line stays shared while no thread ends.
void ResetKick() noexcept {
  std::atomic<bool>& Kicked = Event().Kicked;
  if (Kicked.load(std::memory_order_relaxed)) Kicked.store(false, std::memory_order_seq_cst);
}

// Takes the whole queue (backlog and head) as one batch. From the take on, the batch is the
// pass's alone, and a request of it dropped would leave its worker waiting for ever (see
// RunBatch).
TBatch TakeWholeQueue() noexcept {
  TTakenState& T = Taken();
  std::lock_guard Guard(T.Lock);
  DrainHead(T);
  const TBatch Batch{T.BacklogFirst, T.BacklogSize};
  T.BacklogFirst = T.BacklogLast = nullptr;
  T.BacklogSize = 0;
  return Batch;
}

// Takes the first of `Thread`'s requests out of the queue, leaving the others in their order;
// nullptr when it has none. Allocates nothing, so no request can be lost half taken.
TSyncNode* TakeRequestOf(const TThread* Thread) noexcept {
  TTakenState& T = Taken();
  std::lock_guard Guard(T.Lock);
  DrainHead(T);
  TSyncNode* Before = nullptr;
  for (TSyncNode* Node = T.BacklogFirst; Node != nullptr; Before = Node, Node = Node->Next) {
    if (Node->Thread != Thread) continue;
    (Before != nullptr ? Before->Next : T.BacklogFirst) = Node->Next;
    if (T.BacklogLast == Node) T.BacklogLast = Before;
    --T.BacklogSize;
    Node->Next = nullptr;
    return Node;
  }
  return nullptr;
}

void Answer(TSyncNode& Request) noexcept {
  // Once posted, the worker may return and its frame, the request with it, be gone: only the
  // word's address is kept for the wake-up (AnswerBaton.h).
  TFutexWord& Word = Request.Answer.Word();
  const bool Asleep = Request.Answer.PostAndSeeSleeper();
  DEADLOCK_SEAM(RequestAnswered, &Word);  // between the two steps
  if (Asleep) TAnswerBaton::WakeWaiter(Word);
}

// The method, whose outcome is the request's.
void Invoke(TSyncNode& Request) noexcept {
  try {
    Request.Method();
  } catch (...) {
    Request.Error = std::current_exception();
  }
}

// Runs the request and answers it; raises only once the answer is out. An observer that fails
// before the method (no memory for the trace's ring) means the method does not run: the request
// is answered with ESyncPassFailed. One that fails after it leaves the method's own outcome as
// the answer. Either way the failure goes on, to the caller's pass. Pass, Position: where the
// request stands (0, 0 outside a pass).
void Run(TSyncNode& Request, std::uint64_t Pass = 0, std::uint64_t Position = 0) {
  try {
    ObserveStarting(Request, Pass, Position);
  } catch (...) {
    Request.Error = PassFailed;
    Answer(Request);
    throw;
  }
  Invoke(Request);
  std::exception_ptr ObserverFailure;
  try {
    ObserveFinished(Request);
  } catch (...) {
    ObserverFailure = std::current_exception();
  }
  Answer(Request);
  if (ObserverFailure) std::rethrow_exception(ObserverFailure);
}

// Answers, unrun, the requests of a failed pass from `From` on. Each link is read before its
// request is answered: after the answer the request is gone.
void AnswerUnrun(TSyncNode* From) noexcept {
  while (From != nullptr) {
    TSyncNode* const Next = From->Next;
    From->Error = PassFailed;
    Answer(*From);
    From = Next;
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
  Event().Kicked.store(true, std::memory_order_seq_cst);
  Event().Sleepers.WakeAnnounced();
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

// The worker's wait for its answer once it has queued: a bounded spin (a few workers at a time),
// the brief poll, then the baton's sleep.
void AwaitAnswer(TAnswerBaton& Answer) noexcept {
  auto Answered = [&] { return Answer.IsPosted(); };
  if (const auto Limit = SpinLimit(); Limit.count() > 0) {
    if (SpinningWorkers.Count.fetch_add(1, std::memory_order_relaxed) < kMaxSpinningWorkers) {
      SpinBriefly(Answered, Limit);
    }
    SpinningWorkers.Count.fetch_sub(1, std::memory_order_relaxed);
  }
  if (PollBriefly(Answered)) return;
  DEADLOCK_SEAM(AnswerAnnouncing, &Answer.Word());
  Answer.Wait();
}

}  // namespace

void QueueAndWait(const TThread* Thread, TThreadMethod Method) {
  TSyncNode Request;
  Request.Method = Method;
  Request.Thread = Thread;
  try {
    ObserveQueueing(Request);
  } catch (...) {
    // Nothing is queued; from here on nothing raises until the answer.
    std::rethrow_exception(NotQueued);
  }
  Append(Request);
  AwaitAnswer(Request.Answer);
  ObserveReleased(Request);
  if (Request.Error) std::rethrow_exception(Request.Error);
}

void SignalThreadHandle(TThreadHandle& Handle, int ExitCode) {
  Handle.ExitCode = ExitCode;
  Handle.Signaled.store(1, std::memory_order_seq_cst);  // the wake word's change (WakeWord.h)
  Event().Sleepers.WakeAnnounced();
  Handle.Signaled.notify_all();
}

int WaitForThreadHandle(TThreadHandle& Handle) {
  while (Handle.Signaled.load(std::memory_order_acquire) == 0) Handle.Signaled.wait(0);
  return Handle.ExitCode;
}

TMainWaitResult WaitForHandleOrSyncEvent(TThreadHandle& Handle, std::chrono::milliseconds Timeout) {
  const auto Deadline = std::chrono::steady_clock::now() + Timeout;
  auto Ended = [&] { return Handle.Signaled.load(std::memory_order_seq_cst) != 0; };
  auto EndedOrSet = [&] { return Ended() || EventIsSet(); };
  const auto Limit = SpinLimit();
  if (Limit.count() == 0 || !SpinBriefly(EndedOrSet, Limit)) {
    (void)Event().Sleepers.SleepUntil(EndedOrSet, Deadline);
  }
  if (Ended()) return TMainWaitResult::HandleSignaled;
  return EventIsSet() ? TMainWaitResult::SyncEventSet : TMainWaitResult::TimedOut;
}

namespace {

bool HasRequestOf(const TThread* Thread) noexcept {
  TTakenState& T = Taken();
  std::lock_guard Guard(T.Lock);
  DrainHead(T);
  for (const TSyncNode* Node = T.BacklogFirst; Node != nullptr; Node = Node->Next)
    if (Node->Thread == Thread) return true;
  return false;
}

// One wait slice of WaitRunningOnlyOwnRequests, and what ended it: the thread's end, a request
// of its own (traced as the event that stands for it), or the time-out. Every request that comes
// meanwhile is moved to the backlog, where it stays queued in its place for the next pass, so
// that the sleep waits for the next one to come; the event stands for them still.
TTraceWaitEnd WaitForEndOrOwnRequest(const TThread* Thread, TThreadHandle& Handle) {
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1000);
  auto Ended = [&] { return Handle.Signaled.load(std::memory_order_seq_cst) != 0; };
  auto EndedOrArrived = [&] {
    return Ended() || Head().Newest.load(std::memory_order_seq_cst) != nullptr;
  };
  for (;;) {
    if (Ended()) return TTraceWaitEnd::ThreadEnded;
    if (HasRequestOf(Thread)) return TTraceWaitEnd::SyncEventSet;
    if (!Event().Sleepers.SleepUntil(EndedOrArrived, Deadline)) return TTraceWaitEnd::TimedOut;
  }
}

}  // namespace

int WaitRunningOnlyOwnRequests(const TThread* Thread, TThreadHandle& Handle) {
  Trace(TTraceEvent::WaitForStarted, Thread);
  for (std::uint64_t Slice = 1;; ++Slice) {
    while (TSyncNode* Request = TakeRequestOf(Thread)) Run(*Request);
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
// that the pass could not reach because an observer (the picture, the trace, a test's) raised is
// answered with ESyncPassFailed, and the failure then leaves the pass. Each link is read before
// its request runs: once answered, the request is gone.
void RunBatch(const TBatch& Batch) {
  TSyncNode* Unanswered = Batch.First;  // the requests before it have their answers
  try {
    TObservedPass Pass(Batch.First, Batch.Size);
    std::uint64_t Position = 0;
    for (TSyncNode* Node = Batch.First; Node != nullptr; Node = Unanswered) {
      Unanswered = Node->Next;  // Run answers its request even when it raises
      Run(*Node, Pass.Number(), ++Position);
    }
    Pass.Ended();
  } catch (...) {
    AnswerUnrun(Unanswered);
    throw;
  }
}

}  // namespace

bool CheckSynchronize() {
  if (!IsMainThread()) RaiseNotMainThread();
  // A thread's end that comes after this is kept for the next pass; one before it is served by
  // this one. The queue's own event is its content: what comes after the take stands in it.
  ResetKick();
  const TBatch Batch = TakeWholeQueue();
  RunBatch(Batch);
  return Batch.Size != 0;
}

bool WaitForSyncEvent(std::chrono::milliseconds Timeout) {
  if (IsMainThread()) {
    return Event().Sleepers.SleepUntil(EventIsSet, std::chrono::steady_clock::now() + Timeout);
  }
  // Another thread cannot read the backlog without the take lock.
  auto Set = [] {
    if (Event().Kicked.load(std::memory_order_seq_cst)) return true;
    std::lock_guard Guard(Taken().Lock);
    return Taken().BacklogFirst != nullptr ||
           Head().Newest.load(std::memory_order_seq_cst) != nullptr;
  };
  return Event().Sleepers.SleepUntil(Set, std::chrono::steady_clock::now() + Timeout);
}

void SetWakeMainThread(TWakeMainThread NewHook) {
  std::unique_lock Guard(Hook().Lock);
  Hook().Hook = NewHook;
}

std::vector<TSyncRequest> SyncQueueSnapshot() {
  std::lock_guard Guard(Taken().Lock);
  const std::vector<TSyncRequest*> Order = QueueInOrder(Taken());
  std::vector<TSyncRequest> Copy;
  Copy.reserve(Order.size());
  for (const TSyncRequest* Request : Order) Copy.push_back(*Request);
  return Copy;
}

namespace {

std::size_t QueuedNow() {
  TTakenState& T = Taken();
  std::lock_guard Guard(T.Lock);
  std::size_t Count = T.BacklogSize;
  for (const TSyncNode* Node = Head().Newest.load(std::memory_order_seq_cst); Node != nullptr;
       Node = Node->Next)
    ++Count;
  return Count;
}

}  // namespace

bool WaitUntilQueued(std::size_t Count, std::chrono::milliseconds Timeout) {
  return Event().Sleepers.SleepUntil([&] { return QueuedNow() >= Count; },
                                     std::chrono::steady_clock::now() + Timeout);
}

}  // namespace safesync
