#include "safesync/Trace.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <type_traits>
#include <unordered_map>

#include "platform/threads/Mutex.h"
#include "safesync/MainThread.h"

namespace safesync {

namespace {

using sync_internal::TMutex;
using sync_internal::TMutexLock;

// The registry's lock (TRegistry below): it guards the registry's lists and maps and every
// ring's description and links. Held only to link, unlink or name rings, never while records
// are copied. Made before any code runs (constinit) and never torn down (a std::mutex has
// nothing to destroy), so threads that outlive main can still take it.
constinit TMutex RegistryLock;
static_assert(std::is_trivially_destructible_v<TMutex>, "the registry's lock outlives main");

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
  std::uint64_t Serial GUARDED_BY(RegistryLock);
  unsigned long SystemThreadId GUARDED_BY(RegistryLock) = 0;
  bool MainThread GUARDED_BY(RegistryLock) = false;
  bool Retired GUARDED_BY(RegistryLock) = false;
  const TThread* Owner GUARDED_BY(RegistryLock) = nullptr;
  std::string Name GUARDED_BY(RegistryLock);
  // Links of the one list the ring is on (live, retired, spare or doomed). Linking and
  // unlinking allocates nothing, so a thread can give its ring back as it ends with no memory
  // left.
  TRing* Prev GUARDED_BY(RegistryLock) = nullptr;
  TRing* Next GUARDED_BY(RegistryLock) = nullptr;
};

// A list of rings through their links, oldest first; the registry's, so under its lock.
struct TRingList {
  TRing* First = nullptr;
  TRing* Last = nullptr;
  std::size_t Size = 0;

  void PushBack(TRing* Ring) REQUIRES(RegistryLock) {
    Ring->Prev = Last;
    Ring->Next = nullptr;
    (Last != nullptr ? Last->Next : First) = Ring;
    Last = Ring;
    ++Size;
  }
  void Remove(TRing* Ring) REQUIRES(RegistryLock) {
    (Ring->Prev != nullptr ? Ring->Prev->Next : First) = Ring->Next;
    (Ring->Next != nullptr ? Ring->Next->Prev : Last) = Ring->Prev;
    Ring->Prev = Ring->Next = nullptr;
    --Size;
  }
  TRing* PopFront() REQUIRES(RegistryLock) {
    TRing* const Ring = First;
    if (Ring != nullptr) Remove(Ring);
    return Ring;
  }
  void DeleteAll() REQUIRES(RegistryLock) {
    while (TRing* Ring = PopFront()) delete Ring;
  }
};

void RetireOnThreadExit(void* Ring);

struct TRegistry {
  TRegistry() { KeyMade = pthread_key_create(&RetireKey, &RetireOnThreadExit) == 0; }

  TRingList Live GUARDED_BY(RegistryLock);
  TRingList Retired GUARDED_BY(RegistryLock);
  // Until the thread starts.
  std::unordered_map<const TThread*, std::string> Names GUARDED_BY(RegistryLock);
  // Rings made on the maker's thread for the threads it makes, until each starts: a thread then
  // records with no allocation of its own.
  std::unordered_map<const TThread*, TRing*> Prepared GUARDED_BY(RegistryLock);
  std::uint64_t RetiredDropped GUARDED_BY(RegistryLock) = 0;
  std::uint64_t NextSerial GUARDED_BY(RegistryLock) = 0;
  // Worker rings no longer kept, made again for threads to come. Without them every new thread
  // would allocate a ring while an old one is freed, and the allocator's per-thread arenas would
  // keep growing with the pieces.
  TRingList Spare GUARDED_BY(RegistryLock);
  // While a snapshot copies records outside the lock, no ring is freed or made again: rings let
  // go meanwhile wait here.
  int Copying GUARDED_BY(RegistryLock) = 0;
  TRingList Doomed GUARDED_BY(RegistryLock);
  // Set once by the constructor, then only read. Ends the ring of a thread that ends without
  // saying so (one not run by TThread).
  pthread_key_t RetireKey{};
  bool KeyMade = false;
};

constexpr std::size_t kMaxSpareRings = 64;

void Drop(TRegistry& R, TRing* Ring) REQUIRES(RegistryLock) {
  if (R.Copying > 0) {
    R.Doomed.PushBack(Ring);
  } else if (Ring->Capacity == kWorkerRingEvents && R.Spare.Size < kMaxSpareRings) {
    R.Spare.PushBack(Ring);
  } else {
    delete Ring;
  }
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

// Nobody reads or writes the ring's records meanwhile (it is on no list, and no snapshot is
// copying; or, from ResetTrace, no thread records).
void MakeEmpty(TRing& Ring) REQUIRES(RegistryLock) {
  for (std::size_t I = 0; I < Ring.Capacity; ++I)
    Ring.Slots[I].Seq.store(0, std::memory_order_relaxed);
  Ring.Written.store(0, std::memory_order_release);
  Ring.Retired = false;
  Ring.Owner = nullptr;
  Ring.Name.clear();
}

// A ring on no list; may raise std::bad_alloc.
TRing* NewRing(TRegistry& R, std::size_t Size) REQUIRES(RegistryLock) {
  TRing* Ring = nullptr;
  if (Size == kWorkerRingEvents && R.Copying == 0 && R.Spare.Size > 0) {
    Ring = R.Spare.PopFront();
    MakeEmpty(*Ring);
    Ring->Serial = R.NextSerial++;
  } else {
    Ring = new TRing(Size, R.NextSerial++);
  }
  return Ring;
}

// The calling thread's ring. Plain pointers, with nothing to destroy: a thread_local with a
// destructor would need memory to register it, on the thread's first record.
thread_local TRing* OwnRing = nullptr;
thread_local bool OwnRingEnded = false;  // the thread has given its ring back: records go nowhere

// The ring becomes the calling thread's.
void Adopt(TRegistry& R, TRing* Ring) REQUIRES(RegistryLock) {
  Ring->SystemThreadId = CurrentThreadId();
  Ring->MainThread = IsMainThread();
  Ring->Serial = R.NextSerial++;  // in the order threads started recording
  R.Live.PushBack(Ring);
  OwnRing = Ring;
  // Below the key's first block this allocates nothing; should it fail, the ring stays live.
  if (R.KeyMade) pthread_setspecific(R.RetireKey, Ring);
}

void Retire(TRing* Ring) {
  TRegistry& R = Registry();
  const TMutexLock Guard(RegistryLock);
  R.Live.Remove(Ring);
  Ring->Retired = true;
  R.Retired.PushBack(Ring);
  while (R.Retired.Size > kMaxRetiredRings) {
    Drop(R, R.Retired.PopFront());
    ++R.RetiredDropped;
  }
}

void EndOwnRing() {
  TRing* const Ring = OwnRing;
  OwnRing = nullptr;
  OwnRingEnded = true;
  if (Ring != nullptr) Retire(Ring);
}

void RetireOnThreadExit(void* Ring) {
  if (Ring == OwnRing) EndOwnRing();
}

// The calling thread's ring: the one its maker prepared, or a new one. May raise bad_alloc.
TRing& MakeOwnRing(TTraceEvent Event, const TThread* Thread) {
  TRegistry& R = Registry();
  const bool Main = IsMainThread();
  const TMutexLock Guard(RegistryLock);
  TRing* Ring = nullptr;
  if (Event == TTraceEvent::ThreadStarted) {
    if (auto It = R.Prepared.find(Thread); It != R.Prepared.end()) {
      Ring = It->second;
      R.Prepared.erase(It);
    }
  }
  if (Ring == nullptr) Ring = NewRing(R, Main ? kMainRingEvents : kWorkerRingEvents);
  Adopt(R, Ring);
  return *Ring;
}

// On the maker's thread, as it makes Thread. May raise bad_alloc, leaving nothing behind.
void PrepareRing(const TThread* Thread) {
  TRegistry& R = Registry();
  const TMutexLock Guard(RegistryLock);
  std::unique_ptr<TRing> Ring(NewRing(R, kWorkerRingEvents));
  if (const auto [It, Made] = R.Prepared.emplace(Thread, Ring.get()); !Made) {
    Drop(R, It->second);  // a thread object at the address of one freed unstarted
    It->second = Ring.get();
  }
  Ring.release();
}

// The ring takes its thread object, and the name given to it, as the thread starts, unless it
// has one already.
void TakeOwner(TRing& Ring, const TThread* Thread) {
  TRegistry& R = Registry();
  const TMutexLock Guard(RegistryLock);
  if (Ring.Owner != nullptr) return;
  Ring.Owner = Thread;
  if (auto It = R.Names.find(Thread); It != R.Names.end()) {
    Ring.Name = std::move(It->second);
    R.Names.erase(It);
  }
}

void ForgetThread(const TThread* Thread) {
  TRegistry& R = Registry();
  const TMutexLock Guard(RegistryLock);
  R.Names.erase(Thread);
  if (auto It = R.Prepared.find(Thread); It != R.Prepared.end()) {  // freed, never started
    Drop(R, It->second);
    R.Prepared.erase(It);
  }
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

// What the registry's lock guards of a ring.
TTraceRing CopyDescription(const TRing& Ring) REQUIRES(RegistryLock) {
  TTraceRing Out;
  Out.SystemThreadId = Ring.SystemThreadId;
  Out.MainThread = Ring.MainThread;
  Out.Retired = Ring.Retired;
  Out.Owner = Ring.Owner;
  Out.Name = Ring.Name;
  return Out;
}

struct TListedRing {
  const TRing* Ring;
  std::uint64_t Serial;
  TTraceRing Copy;
};

// Marks a snapshot's copy as under way, so that no ring is freed or made again meanwhile.
class TCopying {
 public:
  explicit TCopying(TRegistry& R) REQUIRES(RegistryLock) : FRegistry(R) { ++R.Copying; }
  ~TCopying() {
    const TMutexLock Guard(RegistryLock);
    if (--FRegistry.Copying > 0) return;
    while (TRing* Ring = FRegistry.Doomed.PopFront()) Drop(FRegistry, Ring);
  }
  TCopying(const TCopying&) = delete;
  TCopying& operator=(const TCopying&) = delete;

 private:
  TRegistry& FRegistry;
};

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
  if (Event == TTraceEvent::ThreadMade) PrepareRing(Thread);
  if (OwnRing == nullptr && OwnRingEnded) return;
  TRing& Ring = OwnRing != nullptr ? *OwnRing : MakeOwnRing(Event, Thread);
  if (Event == TTraceEvent::ThreadStarted) TakeOwner(Ring, Thread);
  if (Event == TTraceEvent::ThreadFreed) ForgetThread(Thread);
  Append(Ring, Event, Thread, A, B);
}

void TraceThreadEnding() noexcept {
  if (OwnRing != nullptr) {
    TRegistry& R = Registry();
    if (R.KeyMade) pthread_setspecific(R.RetireKey, nullptr);  // the key's slot exists: no failure
    EndOwnRing();
  }
}

void StartTracing() { trace_internal::Recording.On.store(true, std::memory_order_relaxed); }
void StopTracing() { trace_internal::Recording.On.store(false, std::memory_order_relaxed); }

void NameTracedThread(const TThread* Thread, const std::string& Name) {
  TRegistry& R = Registry();
  const TMutexLock Guard(RegistryLock);
  R.Names[Thread] = Name;
}

TTraceSnapshot TraceSnapshot(TRetiredRings Retired) {
  TRegistry& R = Registry();
  TTraceSnapshot Out;
  std::vector<TListedRing> Rings;
  std::optional<TCopying> Copying;
  {
    const TMutexLock Guard(RegistryLock);
    Rings.reserve(R.Retired.Size + R.Live.Size);
    Out.TakenAtNs = NowNs();
    for (const TRing* Ring = R.Retired.First; Ring != nullptr; Ring = Ring->Next)
      Rings.push_back({Ring, Ring->Serial, CopyDescription(*Ring)});
    for (const TRing* Ring = R.Live.First; Ring != nullptr; Ring = Ring->Next)
      Rings.push_back({Ring, Ring->Serial, CopyDescription(*Ring)});
    Out.RetiredRingsDropped = R.RetiredDropped;
    Copying.emplace(R);
    if (Retired == TRetiredRings::Drop) {
      while (TRing* Ring = R.Retired.PopFront()) Drop(R, Ring);  // doomed until the copy ends
    }
  }
  // Owners write on meanwhile; what they overwrite under the copy is counted as dropped.
  for (TListedRing& Listed : Rings) CopyRecords(*Listed.Ring, Listed.Copy);
  Copying.reset();
  std::sort(Rings.begin(), Rings.end(),
            [](const auto& X, const auto& Y) { return X.Serial < Y.Serial; });
  Out.Rings.reserve(Rings.size());
  for (TListedRing& Listed : Rings) Out.Rings.push_back(std::move(Listed.Copy));
  return Out;
}

void ResetTrace() {
  TRegistry& R = Registry();
  const TMutexLock Guard(RegistryLock);
  R.Retired.DeleteAll();
  R.Spare.DeleteAll();
  R.Doomed.DeleteAll();
  for (auto& [Thread, Ring] : R.Prepared) delete Ring;
  R.Prepared.clear();
  R.Names.clear();
  R.RetiredDropped = 0;
  // Live rings stay where their threads point, emptied.
  for (TRing* Ring = R.Live.First; Ring != nullptr; Ring = Ring->Next) MakeEmpty(*Ring);
}

}  // namespace safesync
