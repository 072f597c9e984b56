#include "platform/threads/StackCache.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <new>

#include "platform/threads/Mutex.h"

namespace safesync {

namespace sync_internal {
namespace {

std::size_t PageBytes() {
  static const auto Bytes = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return Bytes;
}

std::size_t WholePages(std::size_t Bytes) {
  const std::size_t Page = PageBytes();
  return (Bytes + Page - 1) / Page * Page;
}

struct TLeftThread {
  pthread_t Thread;
  TStack Stack;
};

// Fixed storage, so that neither taking nor giving back a stack allocates: a thread's end must
// not fail for want of memory, and where memory runs out the error is the creation's own.
constexpr std::size_t kMaxKept = kMaxKeptStacks;
// Left: threads on their way out, not yet joined. When it is full, the oldest is taken out and
// joined at once, outside the lock: it has freed its object and has only its last instructions
// left, but nothing bounds how long those take (a thread descheduled on a loaded machine), and
// every stack taken or given back meanwhile would wait for it.
constexpr std::size_t kMaxLeft = kMaxLeftThreads;

struct TCache {
  TMutex Lock;
  // Kept[0..KeptCount): the most recently given back last (warmest)
  TStack Kept[kMaxKept] GUARDED_BY(Lock);
  std::size_t KeptCount GUARDED_BY(Lock) = 0;
  std::size_t KeptBytes GUARDED_BY(Lock) = 0;
  // A ring: LeftCount entries from LeftFirst, the oldest first
  TLeftThread Left[kMaxLeft] GUARDED_BY(Lock);
  std::size_t LeftFirst GUARDED_BY(Lock) = 0;
  std::size_t LeftCount GUARDED_BY(Lock) = 0;
  // Set when a stack could not be mapped: the address space is short, and the memory kept here
  // goes back to the system instead, until a stack can be mapped again.
  bool Short GUARDED_BY(Lock) = false;
  // How many stacks are out (taken, not yet given back; a left thread's until it is joined), the
  // most out at once in this burst (since InUse was last 0) and in the burst before. As many
  // stacks are kept as the larger of the two peaks: what a burst of the size just seen needs.
  // When a burst ends smaller than the one before, the stacks kept beyond it are unmapped
  // (TrimPending), outside the lock.
  std::size_t InUse GUARDED_BY(Lock) = 0;
  std::size_t BurstPeak GUARDED_BY(Lock) = 0;
  std::size_t LastBurstPeak GUARDED_BY(Lock) = 0;
  bool TrimPending GUARDED_BY(Lock) = false;
  long Mapped GUARDED_BY(Lock) = 0;
  long Unmapped GUARDED_BY(Lock) = 0;
  long Reused GUARDED_BY(Lock) = 0;
};

void JoinLeftAtExit();

TCache& Cache() {
  // In static storage, never destroyed: threads may end after main returns, and making the
  // cache must not allocate either.
  alignas(TCache) static unsigned char Storage[sizeof(TCache)];
  static TCache* const Instance = [] {
    auto* Made = new (Storage) TCache;
    std::atexit(&JoinLeftAtExit);
    return Made;
  }();
  return *Instance;
}

void Unmap(const TStack& Stack) {
  munmap(static_cast<char*>(Stack.Base) - PageBytes(), Stack.Bytes + PageBytes());
}

// How many stacks to keep now.
std::size_t KeepTarget(const TCache& C) REQUIRES(C.Lock) {
  const std::size_t Peak = C.BurstPeak > C.LastBurstPeak ? C.BurstPeak : C.LastBurstPeak;
  return Peak < kMaxKept ? Peak : kMaxKept;
}

// One more stack out.
void CountTaken(TCache& C) REQUIRES(C.Lock) {
  ++C.InUse;
  if (C.InUse > C.BurstPeak) C.BurstPeak = C.InUse;
}

// A stack back from its thread, kept or unmapped.
void KeepOrUnmap(TCache& C, const TStack& Stack) REQUIRES(C.Lock) {
  --C.InUse;
  if (C.InUse == 0) {  // the burst is over: the next one is likely of its size
    C.LastBurstPeak = C.BurstPeak;
    C.BurstPeak = 0;
  }
  if (!C.Short && C.KeptCount < KeepTarget(C) && C.KeptBytes + Stack.Bytes <= kKeptStackBytes) {
    C.Kept[C.KeptCount++] = Stack;
    C.KeptBytes += Stack.Bytes;
  } else {
    ++C.Unmapped;
    Unmap(Stack);
  }
  C.TrimPending = C.KeptCount > KeepTarget(C);
}

// Without the lock: unmaps the kept stacks beyond the target, one at a time, each outside the
// lock, so that a burst that ends smaller than the one before holds up no other thread's stack.
void TrimKept(TCache& C) EXCLUDES(C.Lock) {
  for (;;) {
    TStack Extra;
    {
      const TMutexLock Guard(C.Lock);
      if (!C.TrimPending || C.KeptCount <= KeepTarget(C)) {
        C.TrimPending = false;
        return;
      }
      Extra = C.Kept[--C.KeptCount];
      C.KeptBytes -= Extra.Bytes;
      ++C.Unmapped;
    }
    Unmap(Extra);
  }
}

// The oldest left thread, out of the ring. Its stack is still its own until
// it has been joined.
TLeftThread TakeOldest(TCache& C) REQUIRES(C.Lock) {
  const TLeftThread Oldest = C.Left[C.LeftFirst];
  C.LeftFirst = (C.LeftFirst + 1) % kMaxLeft;
  --C.LeftCount;
  return Oldest;
}

// The oldest left thread, joined, out of the ring, its stack given back, if it has ended already.
void JoinOldest(TCache& C) REQUIRES(C.Lock) {
  if (pthread_tryjoin_np(C.Left[C.LeftFirst].Thread, nullptr) != 0) return;
  KeepOrUnmap(C, TakeOldest(C).Stack);
}

// As the process ends: the threads that freed themselves are joined, so none is left unjoined
// (they have all but ended; a thread checker would report each as leaked). Each is joined
// outside the lock: a thread that frees itself as it ends may still be in its own LeaveForJoin,
// which takes the lock, and a join under it waited for that thread for ever.
void JoinLeftAtExit() {
  TCache& C = Cache();
  for (;;) {
    TLeftThread Oldest;
    {
      const TMutexLock Guard(C.Lock);
      if (C.LeftCount == 0) return;
      Oldest = TakeOldest(C);
    }
    pthread_join(Oldest.Thread, nullptr);  // BLOCKS, outside the lock
    const TMutexLock Guard(C.Lock);
    KeepOrUnmap(C, Oldest.Stack);
  }
}

// Joins the left threads that have ended, oldest first, up to the first one
// still on its way out (threads left later are most likely still running too).
void JoinEnded(TCache& C) REQUIRES(C.Lock) {
  while (C.LeftCount > 0) {
    const std::size_t Before = C.LeftCount;
    JoinOldest(C);
    if (C.LeftCount == Before) return;
  }
}

// A kept stack of `Bytes`, the most recently kept first.
bool TakeKept(TCache& C, std::size_t Bytes, TStack& Out) REQUIRES(C.Lock) {
  for (std::size_t I = C.KeptCount; I-- > 0;) {
    if (C.Kept[I].Bytes != Bytes) continue;
    Out = C.Kept[I];
    for (std::size_t J = I + 1; J < C.KeptCount; ++J) C.Kept[J - 1] = C.Kept[J];
    --C.KeptCount;
    C.KeptBytes -= Bytes;
    ++C.Reused;
    return true;
  }
  return false;
}

int MapStack(std::size_t Bytes, TStack& Out) {
  const std::size_t Guard = PageBytes();
  void* const Region = mmap(nullptr, Guard + Bytes, PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (Region == MAP_FAILED) return EAGAIN;
  if (mprotect(Region, Guard, PROT_NONE) != 0) {
    munmap(Region, Guard + Bytes);
    return EAGAIN;
  }
  Out = {static_cast<char*>(Region) + Guard, Bytes};
  return 0;
}

// No stack could be mapped: every kept one goes back to the system, and so will the next ones
// given back, until a map succeeds again.
void GiveBackKept(TCache& C) EXCLUDES(C.Lock) {
  const TMutexLock Guard(C.Lock);
  C.Short = true;
  for (std::size_t I = 0; I < C.KeptCount; ++I) Unmap(C.Kept[I]);
  C.Unmapped += static_cast<long>(C.KeptCount);
  C.KeptCount = 0;
  C.KeptBytes = 0;
}

}  // namespace

int TakeStack(std::size_t Bytes, TStack& Out) {
  if (Bytes < static_cast<std::size_t>(PTHREAD_STACK_MIN)) return EINVAL;
  const std::size_t Size = WholePages(Bytes);
  TCache& C = Cache();
  bool Reused = false;
  {
    const TMutexLock Guard(C.Lock);
    JoinEnded(C);
    Reused = TakeKept(C, Size, Out);
    if (Reused) CountTaken(C);
  }
  TrimKept(C);
  if (Reused) return 0;
  if (MapStack(Size, Out) != 0) {
    GiveBackKept(C);
    if (const int Error = MapStack(Size, Out); Error != 0) return Error;
  }
  const TMutexLock Guard(C.Lock);
  C.Short = false;
  ++C.Mapped;
  CountTaken(C);
  return 0;
}

void GiveBackStack(const TStack& Stack) {
  TCache& C = Cache();
  {
    const TMutexLock Guard(C.Lock);
    JoinEnded(C);
    KeepOrUnmap(C, Stack);
  }
  TrimKept(C);
}

void LeaveForJoin(pthread_t Thread, const TStack& Stack) {
  TCache& C = Cache();
  TLeftThread Oldest{};
  bool JoinTheOldest = false;
  {
    const TMutexLock Guard(C.Lock);
    JoinEnded(C);
    if (C.LeftCount == kMaxLeft) {
      Oldest = TakeOldest(C);
      JoinTheOldest = true;
    }
    C.Left[(C.LeftFirst + C.LeftCount) % kMaxLeft] = {Thread, Stack};
    ++C.LeftCount;
  }
  if (JoinTheOldest) {
    pthread_join(Oldest.Thread, nullptr);  // BLOCKS, outside the lock (see kMaxLeft)
    const TMutexLock Guard(C.Lock);
    KeepOrUnmap(C, Oldest.Stack);
  }
  TrimKept(C);
}

TStackCounts StackCounts() {
  TCache& C = Cache();
  const TMutexLock Guard(C.Lock);
  return {C.Mapped, C.Unmapped, C.Reused, static_cast<long>(C.KeptCount),
          static_cast<long>(C.LeftCount)};
}

}  // namespace sync_internal

}  // namespace safesync
