#include "platform/threads/Trace.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "platform/threads/MainThread.h"

namespace safesync {

namespace {

// One record. Seq is 0 while the slot has never been written, 2i+1 while record i is being
// written into it and 2i+2 once it is whole.
struct TSlot {
  std::atomic<std::uint64_t> Seq{0};
  std::atomic<std::uint64_t> Time{0};
  std::atomic<std::uint64_t> Event{0};
  std::atomic<const TThread*> Thread{nullptr};
  std::atomic<std::uint64_t> A{0};
  std::atomic<std::uint64_t> B{0};
};

struct TRing {
  TRing(std::size_t Size, std::uint64_t MadeAs)
      : Capacity(Size), Slots(new TSlot[Size]), Serial(MadeAs) {}

  const std::size_t Capacity;
  const std::unique_ptr<TSlot[]> Slots;
  std::atomic<std::uint64_t> Written{0};  // records ever written; stored by the owner only
  std::uint64_t Serial;                   // order of making
  unsigned long SystemThreadId = 0;       // the rest: under the registry's lock
  bool MainThread = false;
  bool Retired = false;
  const TThread* Owner = nullptr;
  std::string Name;
};

struct TRegistry {
  std::mutex Lock;
  std::vector<std::unique_ptr<TRing>> Live;               // under Lock
  std::deque<std::unique_ptr<TRing>> Retired;             // under Lock, oldest first
  std::unordered_map<const TThread*, std::string> Names;  // under Lock; until the thread starts
  std::uint64_t RetiredDropped = 0;                       // under Lock
  std::uint64_t NextSerial = 0;                           // under Lock
  // Worker rings no longer kept, made again for threads to come; under Lock. Without them every
  // new thread would allocate a ring while an old one is freed, and the allocator's per-thread
  // arenas would keep growing with the pieces.
  std::vector<std::unique_ptr<TRing>> Spare;
};

constexpr std::size_t kMaxSpareRings = 64;

// Under the registry's lock.
void Drop(TRegistry& R, std::unique_ptr<TRing> Ring) {
  if (Ring->Capacity == kWorkerRingEvents && R.Spare.size() < kMaxSpareRings)
    R.Spare.push_back(std::move(Ring));
}

TRegistry& Registry() {
  static auto* const State = new TRegistry;  // never destroyed: threads may outlive main
  return *State;
}

std::uint64_t NowNs() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

void Retire(TRing* Ring) {
  TRegistry& R = Registry();
  std::lock_guard Guard(R.Lock);
  auto It = std::find_if(R.Live.begin(), R.Live.end(), [&](auto& P) { return P.get() == Ring; });
  if (It == R.Live.end()) return;
  (*It)->Retired = true;
  R.Retired.push_back(std::move(*It));
  R.Live.erase(It);
  while (R.Retired.size() > kMaxRetiredRings) {
    Drop(R, std::move(R.Retired.front()));
    R.Retired.pop_front();
    ++R.RetiredDropped;
  }
}

// Nobody reads or writes the ring meanwhile (its owner has ended, or is the caller).
void MakeEmpty(TRing& Ring) {
  for (std::size_t I = 0; I < Ring.Capacity; ++I)
    Ring.Slots[I].Seq.store(0, std::memory_order_relaxed);
  Ring.Written.store(0, std::memory_order_release);
  Ring.Retired = false;
  Ring.Owner = nullptr;
  Ring.Name.clear();
}

// The calling thread's ring; it moves to the retired list as the thread ends.
struct TThreadRing {
  TRing* Ring = nullptr;
  ~TThreadRing() {
    if (Ring != nullptr) Retire(Ring);
  }
};
thread_local TThreadRing OwnRing;

TRing& MakeOwnRing() {
  TRegistry& R = Registry();
  const bool Main = IsMainThread();
  std::lock_guard Guard(R.Lock);
  std::unique_ptr<TRing> Ring;
  if (!Main && !R.Spare.empty()) {
    Ring = std::move(R.Spare.back());
    R.Spare.pop_back();
    MakeEmpty(*Ring);
    Ring->Serial = R.NextSerial++;
  } else {
    Ring = std::make_unique<TRing>(Main ? kMainRingEvents : kWorkerRingEvents, R.NextSerial++);
  }
  Ring->SystemThreadId = CurrentThreadId();
  Ring->MainThread = Main;
  OwnRing.Ring = Ring.get();
  R.Live.push_back(std::move(Ring));
  return *OwnRing.Ring;
}

// The ring takes its thread object, and the name given to it, as the thread starts.
void TakeOwner(TRing& Ring, const TThread* Thread) {
  TRegistry& R = Registry();
  std::lock_guard Guard(R.Lock);
  Ring.Owner = Thread;
  if (auto It = R.Names.find(Thread); It != R.Names.end()) {
    Ring.Name = std::move(It->second);
    R.Names.erase(It);
  }
}

void ForgetName(const TThread* Thread) {
  TRegistry& R = Registry();
  std::lock_guard Guard(R.Lock);
  R.Names.erase(Thread);
}

void Append(TRing& Ring, TTraceEvent Event, const TThread* Thread, std::uint64_t A,
            std::uint64_t B) {
  const std::uint64_t I = Ring.Written.load(std::memory_order_relaxed);
  TSlot& S = Ring.Slots[I % Ring.Capacity];
  S.Seq.store(2 * I + 1, std::memory_order_relaxed);
  // Orders the odd mark before the fields: a reader that sees a new field sees the mark too.
  std::atomic_thread_fence(std::memory_order_release);
  S.Time.store(NowNs(), std::memory_order_relaxed);
  S.Event.store(static_cast<std::uint64_t>(Event), std::memory_order_relaxed);
  S.Thread.store(Thread, std::memory_order_relaxed);
  S.A.store(A, std::memory_order_relaxed);
  S.B.store(B, std::memory_order_relaxed);
  S.Seq.store(2 * I + 2, std::memory_order_release);
  Ring.Written.store(I + 1, std::memory_order_release);
}

// Copies the records of a ring that its owner may be writing to meanwhile.
void CopyRecords(const TRing& Ring, TTraceRing& Out) {
  const std::uint64_t Written = Ring.Written.load(std::memory_order_acquire);
  const std::uint64_t First = Written > Ring.Capacity ? Written - Ring.Capacity : 0;
  Out.Dropped = First;
  Out.Records.reserve(static_cast<std::size_t>(Written - First));
  for (std::uint64_t I = First; I < Written; ++I) {
    const TSlot& S = Ring.Slots[I % Ring.Capacity];
    const std::uint64_t Before = S.Seq.load(std::memory_order_acquire);
    TTraceRecord Record;
    Record.TimeNs = S.Time.load(std::memory_order_relaxed);
    Record.Event = static_cast<TTraceEvent>(S.Event.load(std::memory_order_relaxed));
    Record.Thread = S.Thread.load(std::memory_order_relaxed);
    Record.A = S.A.load(std::memory_order_relaxed);
    Record.B = S.B.load(std::memory_order_relaxed);
    // Orders the field loads before the second look at Seq (the seqlock's read side).
    std::atomic_thread_fence(std::memory_order_acquire);
    const std::uint64_t After = S.Seq.load(std::memory_order_relaxed);
    if (Before == 2 * I + 2 && After == Before) {
      Out.Records.push_back(Record);
    } else {
      ++Out.Dropped;  // overwritten by a later record while we looked
    }
  }
}

TTraceRing CopyRing(const TRing& Ring) {
  TTraceRing Out;
  Out.SystemThreadId = Ring.SystemThreadId;
  Out.MainThread = Ring.MainThread;
  Out.Retired = Ring.Retired;
  Out.Owner = Ring.Owner;
  Out.Name = Ring.Name;
  CopyRecords(Ring, Out);
  return Out;
}

}  // namespace

const char* Name(TTraceEvent Event) {
  switch (Event) {
    case TTraceEvent::ThreadMade:
      return "ThreadMade";
    case TTraceEvent::ThreadResumed:
      return "ThreadResumed";
    case TTraceEvent::ThreadStarted:
      return "ThreadStarted";
    case TTraceEvent::ThreadEnded:
      return "ThreadEnded";
    case TTraceEvent::ThreadFreed:
      return "ThreadFreed";
    case TTraceEvent::RequestQueued:
      return "RequestQueued";
    case TTraceEvent::RequestTaken:
      return "RequestTaken";
    case TTraceEvent::RequestStarted:
      return "RequestStarted";
    case TTraceEvent::RequestFinished:
      return "RequestFinished";
    case TTraceEvent::RequestReleased:
      return "RequestReleased";
    case TTraceEvent::PassStarted:
      return "PassStarted";
    case TTraceEvent::PassEnded:
      return "PassEnded";
    case TTraceEvent::WaitForStarted:
      return "WaitForStarted";
    case TTraceEvent::WaitSliceStarted:
      return "WaitSliceStarted";
    case TTraceEvent::WaitSliceEnded:
      return "WaitSliceEnded";
    case TTraceEvent::WaitForEnded:
      return "WaitForEnded";
    case TTraceEvent::GateWaiting:
      return "GateWaiting";
    case TTraceEvent::GateClosed:
      return "GateClosed";
    case TTraceEvent::GateOpened:
      return "GateOpened";
    case TTraceEvent::LoopTurn:
      return "LoopTurn";
    case TTraceEvent::SleepStarted:
      return "SleepStarted";
    case TTraceEvent::SleepEnded:
      return "SleepEnded";
  }
  return "?";
}

void TraceRecord(TTraceEvent Event, const TThread* Thread, std::uint64_t A, std::uint64_t B) {
  TRing& Ring = OwnRing.Ring != nullptr ? *OwnRing.Ring : MakeOwnRing();
  if (Event == TTraceEvent::ThreadStarted && Ring.Owner == nullptr) TakeOwner(Ring, Thread);
  if (Event == TTraceEvent::ThreadFreed) ForgetName(Thread);
  Append(Ring, Event, Thread, A, B);
}

void StartTracing() { trace_internals::Recording.store(true, std::memory_order_relaxed); }
void StopTracing() { trace_internals::Recording.store(false, std::memory_order_relaxed); }

void NameTracedThread(const TThread* Thread, const std::string& Name) {
  TRegistry& R = Registry();
  std::lock_guard Guard(R.Lock);
  R.Names[Thread] = Name;
}

TTraceSnapshot TraceSnapshot(TRetiredRings Retired) {
  TRegistry& R = Registry();
  TTraceSnapshot Out;
  std::vector<std::pair<std::uint64_t, TTraceRing>> Rings;
  {
    std::lock_guard Guard(R.Lock);
    Out.TakenAtNs = NowNs();
    for (const auto& Ring : R.Retired) Rings.emplace_back(Ring->Serial, CopyRing(*Ring));
    for (const auto& Ring : R.Live) Rings.emplace_back(Ring->Serial, CopyRing(*Ring));
    Out.RetiredRingsDropped = R.RetiredDropped;
    if (Retired == TRetiredRings::Drop) {
      for (auto& Ring : R.Retired) Drop(R, std::move(Ring));
      R.Retired.clear();
    }
  }
  std::sort(Rings.begin(), Rings.end(),
            [](const auto& X, const auto& Y) { return X.first < Y.first; });
  for (auto& [Serial, Ring] : Rings) Out.Rings.push_back(std::move(Ring));
  return Out;
}

void ResetTrace() {
  TRegistry& R = Registry();
  std::lock_guard Guard(R.Lock);
  R.Retired.clear();
  R.Spare.clear();
  R.Names.clear();
  R.RetiredDropped = 0;
  // Live rings stay where their threads point, emptied.
  for (const auto& Ring : R.Live) MakeEmpty(*Ring);
}

}  // namespace safesync
