#include "platform/threads/SyncQueue.h"

#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <shared_mutex>

#include "platform/threads/DiagnosticsInternals.h"
#include "platform/threads/Exceptions.h"
#include "platform/threads/MainThread.h"
#include "platform/threads/SyncInternals.h"

namespace sync_internals {
namespace {

// A request as the queue keeps it: it lives on the stack of the worker that waits for it.
struct TPendingRequest : TSyncRequest {
  std::exception_ptr Error;            // written by the main thread before Done
  std::atomic<std::uint32_t> Done{0};  // 0 waiting, 1 run
};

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

// How long a waiter spins before it sleeps (see SpinBriefly). A worker spins for the answer to
// its request; the main thread, in WaitFor, for the next request or the thread's end. Both
// usually come within a few microseconds when requests follow one another, while a sleep and
// its wake-up take tens. Only a few workers spin at once, so that spinning workers never crowd
// out the main thread they wait for; the others sleep at once, as before.
//
// A main thread that answers this fast needs a SafeSynchronize gate that cannot lose a wake-up:
// libstdc++ 12's own std::binary_semaphore can (its acquire sleeps on the counter it read before
// its spin, so a worker that saw the gate open and lost it to another sleeps on if the gate was
// opened again meanwhile). TCriticalSection's gate cannot; see its header.
constexpr std::chrono::microseconds kWorkerSpin{50};
constexpr std::chrono::microseconds kMainSpin{50};
constexpr int kMaxSpinningWorkers = 4;
std::atomic<int> SpinningWorkers{0};

// Batch vectors that finished passes leave behind, so that the queue keeps its capacity from
// pass to pass instead of allocating anew after every one. One per nesting level at most.
// Main thread only.
std::vector<std::vector<TSyncRequest*>>& SpareBatches() {
  static auto* const Spares = new std::vector<std::vector<TSyncRequest*>>;
  return *Spares;
}

void CallWakeMainThread() {
  std::shared_lock Guard(Hook().Lock);
  if (Hook().Hook != nullptr) Hook().Hook();
}

void Append(TPendingRequest& Request) {
  TQueueState& Q = Queue();
  {
    std::lock_guard Guard(Q.Lock);
    Q.Requests.push_back(&Request);
    if (Q.Observer != nullptr) Q.Observer(Q.Requests);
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

void Run(TPendingRequest& Request) {
  try {
    Request.Method();
  } catch (...) {
    Request.Error = std::current_exception();
  }
  // After this store the worker may return and its stack, the request with it, is gone.
  Request.Done.store(1, std::memory_order_release);
  Request.Done.notify_one();
}

[[noreturn]] void RaiseNotMainThread() {
  char Message[96];
  std::snprintf(Message, sizeof Message,
                "CheckSynchronize called from thread $%lx, which is NOT the main thread",
                CurrentThreadId());
  throw EThread(Message);
}

}  // namespace

void SetSyncEvent() {
  TEventState& E = Event();
  {
    std::lock_guard Guard(E.Lock);
    E.Set = true;
  }
  E.Changed.notify_all();
}

void QueueAndWait(const TThread* Thread, TThreadMethod Method) {
  TPendingRequest Request;
  Request.Method = Method;
  Request.Thread = Thread;
  Append(Request);  // may raise (no memory for the queue): then nothing is queued
  SetSyncEvent();
  // From here the request is in the queue and lives on this stack: this thread must not leave
  // before it has run. A hook that fails (no memory for its message) only costs the wake-up;
  // the event is set, and the main thread sees the request on its next turn or wait.
  try {
    CallWakeMainThread();
  } catch (...) {
  }
  auto Answered = [&] { return Request.Done.load(std::memory_order_acquire) != 0; };
  if (SpinningWorkers.fetch_add(1, std::memory_order_relaxed) < kMaxSpinningWorkers) {
    SpinBriefly(Answered, kWorkerSpin);
  }
  SpinningWorkers.fetch_sub(1, std::memory_order_relaxed);
  while (!Answered()) Request.Done.wait(0);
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
  if (!SpinBriefly(EndedOrSet, kMainSpin)) {
    std::unique_lock Guard(E.Lock);
    E.Changed.wait_until(Guard, Deadline, EndedOrSet);
  }
  if (Ended()) return TMainWaitResult::HandleSignaled;
  return E.Set.load(std::memory_order_acquire) ? TMainWaitResult::SyncEventSet
                                               : TMainWaitResult::TimedOut;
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
  diagnostics_internals::PassStarted(Batch);
  for (std::size_t I = 0; I < Batch.size(); ++I) {
    diagnostics_internals::RequestStarting(I);
    Run(static_cast<TPendingRequest&>(*Batch[I]));
  }
  diagnostics_internals::FrameEnded();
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
