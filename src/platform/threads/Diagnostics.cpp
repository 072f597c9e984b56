#include "safesync/Diagnostics.h"

#include <array>
#include <atomic>
#include <climits>
#include <new>
#include <type_traits>

#include "platform/threads/DiagnosticsInternals.h"
#include "platform/threads/Futex.h"
#include "platform/threads/Mutex.h"
#include "platform/threads/SyncInternals.h"

namespace safesync {

namespace {

using sync_internal::TMutex;
using sync_internal::TMutexLock;

// One frame of the picture: guarded, as the picture's Frames, by its lock, but for Running,
// which the main thread stores without it, request by request (RequestStarting).
struct TFrameRecord {
  TMainFrame::TKind Kind = TMainFrame::TKind::Pass;
  std::uint64_t Pass = 0;
  std::vector<const TThread*> Batch;
  std::atomic<std::size_t> Running{0};
  const TThread* Awaited = nullptr;
};

constexpr std::size_t kMaxFrames = 256;  // deeper levels are counted but not pictured

// The watchdogs asleep while the main thread is outside the machinery, on a line of their own:
// Count is written only by the sleepers (twice a sleep), so the main thread's look at it, at
// each outermost entry, finds the line in its cache; Wakes is written only to wake them.
struct alignas(64) TOutsideSleepers {
  std::atomic<std::uint32_t> Count{0};
  sync_internal::TFutexWord Wakes{0};
};

struct TPicture {
  TMutex Lock;
  std::array<TFrameRecord, kMaxFrames> Frames GUARDED_BY(Lock);
  std::size_t Depth GUARDED_BY(Lock) = 0;  // written by the main thread only
  std::atomic<unsigned long> PassesStarted{0};
  std::atomic<unsigned long> OutermostChanges{0};  // written by the main thread only
  TOutsideSleepers Sleepers;
};

// Main thread, under the picture's lock. seq_cst: the first of the main thread's two steps with
// the sleepers (the change, then WakeOutsideSleepers' look at them); with a weaker store the
// change could wait in the store buffer while the look reads no sleeper, and a sleeper's look
// could read the old count: both would miss each other.
void CountOutermostChange(TPicture& P) {
  P.OutermostChanges.store(P.OutermostChanges.load(std::memory_order_relaxed) + 1,
                           std::memory_order_seq_cst);
}

// The main thread's second step, after an outermost entry, outside the picture's lock: a look at
// the announcements (seq_cst, after the change in the one total order), and a wake-up call only
// when a sleeper announced itself. Wakes moves before the call, so that a sleeper that read it
// before its look (and so may have missed the change) is refused its sleep by the kernel.
void WakeOutsideSleepers(TOutsideSleepers& S) noexcept {
  if (S.Count.load(std::memory_order_seq_cst) == 0) return;
  S.Wakes.fetch_add(1, std::memory_order_seq_cst);
  sync_internal::FutexWake(S.Wakes, INT_MAX);
}

bool MainThreadInside(const TPicture& P) {
  return P.OutermostChanges.load(std::memory_order_seq_cst) % 2 == 1;
}

std::atomic<diagnostics_internal::TThreadWatcher> WatcherSlot{nullptr};

// In static storage, made in place, never destroyed (threads may outlive main). Made without
// an allocation, so the first call, on whichever thread and in whichever noexcept function it
// comes, cannot fail for want of memory.
static_assert(std::is_nothrow_default_constructible_v<TPicture>);
TPicture& Picture() noexcept {
  alignas(TPicture) static unsigned char Storage[sizeof(TPicture)];
  static TPicture* const State = ::new (static_cast<void*>(Storage)) TPicture;
  return *State;
}

// Main thread, under the picture's lock, once the new frame is written: one frame deeper, and an
// outermost entry counted (the count turns odd, and stays so while the frame is there). Returns
// whether it was outermost: the caller then wakes the sleepers, outside the lock.
bool FrameEntered(TPicture& P) REQUIRES(P.Lock) {
  const bool Outermost = P.Depth == 0;
  if (Outermost) CountOutermostChange(P);
  ++P.Depth;
  return Outermost;
}

// The running position of the innermost frame; nullptr when that frame is not pictured. Main
// thread only, and without the lock, which the analysis cannot see is right: only the main
// thread changes Depth and the frames below it, so its own reads need no lock, and Running is
// atomic, for the snapshot that reads it under the lock.
std::atomic<std::size_t>* InnermostRunning(TPicture& P) NO_THREAD_SAFETY_ANALYSIS {
  return P.Depth - 1 < kMaxFrames ? &P.Frames[P.Depth - 1].Running : nullptr;
}

}  // namespace

std::atomic<testing_internal::TThreadObserver> sync_internal::ThreadObserverSlot{nullptr};

namespace diagnostics_internal {

void PassStarted(std::uint64_t Pass, const sync_internal::TSyncNode* Batch) {
  TPicture& P = Picture();
  P.PassesStarted.fetch_add(1, std::memory_order_relaxed);
  bool Outermost = false;
  {
    const TMutexLock Guard(P.Lock);
    if (P.Depth < kMaxFrames) {
      TFrameRecord& F = P.Frames[P.Depth];
      F.Kind = TMainFrame::TKind::Pass;
      F.Pass = Pass;
      F.Batch.clear();
      for (const sync_internal::TSyncNode* Request = Batch; Request != nullptr;
           Request = Request->Next)
        F.Batch.push_back(Request->Thread);
      F.Running.store(0, std::memory_order_relaxed);
    }
    Outermost = FrameEntered(P);
  }
  if (Outermost) WakeOutsideSleepers(P.Sleepers);
}

void RequestStarting(std::size_t Position) {
  if (std::atomic<std::size_t>* const Running = InnermostRunning(Picture()))
    Running->store(Position, std::memory_order_relaxed);
}

void WaitForStarted(const TThread* Awaited) {
  TPicture& P = Picture();
  bool Outermost = false;
  {
    const TMutexLock Guard(P.Lock);
    if (P.Depth < kMaxFrames) {
      TFrameRecord& F = P.Frames[P.Depth];
      F.Kind = TMainFrame::TKind::WaitFor;
      F.Awaited = Awaited;
    }
    Outermost = FrameEntered(P);
  }
  if (Outermost) WakeOutsideSleepers(P.Sleepers);
}

void FrameEnded() {
  TPicture& P = Picture();
  const TMutexLock Guard(P.Lock);
  if (--P.Depth == 0) CountOutermostChange(P);
}

void Notify(const TThread* Thread, sync_internal::TThreadEvent Event) {
  const testing_internal::TThreadObserver Hook =
      sync_internal::ThreadObserverSlot.load(std::memory_order_acquire);
  if (Hook != nullptr) Hook(Thread, Event);
  const TThreadWatcher Watcher = WatcherSlot.load(std::memory_order_acquire);
  if (Watcher != nullptr) Watcher(Thread, Event);
}

TThreadWatcher SetThreadWatcher(TThreadWatcher Watcher) noexcept {
  return WatcherSlot.exchange(Watcher, std::memory_order_acq_rel);
}

unsigned long OutermostFrameChanges() noexcept {
  return Picture().OutermostChanges.load(std::memory_order_relaxed);
}

void SleepWhileMainThreadOutside(const std::atomic<bool>& Stopping) {
  TPicture& P = Picture();
  TOutsideSleepers& S = P.Sleepers;
  // The sleeper's first step: announced (seq_cst, before its look in the one total order), every
  // outermost entry from here on wakes it.
  S.Count.fetch_add(1, std::memory_order_seq_cst);
  DEADLOCK_SEAM(WatchdogAnnounced, &S);
  for (;;) {
    // Read before the look: a wake-up after it has moved Wakes, and the kernel, which compares
    // and sleeps in one step, then refuses the sleep.
    const std::uint32_t Seen = S.Wakes.load(std::memory_order_seq_cst);
    // The second step, the look again (seq_cst): an entry whose look at the sleepers missed the
    // announcement comes before this in the total order, so this sees its odd count.
    if (Stopping.load(std::memory_order_seq_cst) || MainThreadInside(P)) break;
    sync_internal::FutexWait(S.Wakes, Seen);
  }
  // A main thread that still reads the announcement only makes one needless wake-up call.
  S.Count.fetch_sub(1, std::memory_order_relaxed);
}

void WakeWatchdogsToStop() noexcept { WakeOutsideSleepers(Picture().Sleepers); }

}  // namespace diagnostics_internal

TMainThreadPicture SnapshotMainThread() {
  TPicture& P = Picture();
  TMainThreadPicture Copy;
  Copy.PassesStarted = P.PassesStarted.load(std::memory_order_relaxed);
  const TMutexLock Guard(P.Lock);
  const std::size_t Shown = P.Depth < kMaxFrames ? P.Depth : kMaxFrames;
  Copy.Frames.resize(Shown);
  for (std::size_t I = 0; I < Shown; ++I) {
    const TFrameRecord& F = P.Frames[I];
    TMainFrame& Out = Copy.Frames[I];
    Out.Kind = F.Kind;
    if (F.Kind == TMainFrame::TKind::Pass) {
      Out.Pass = F.Pass;
      Out.Batch = F.Batch;
      Out.Running = F.Running.load(std::memory_order_relaxed);
    } else {
      Out.Awaited = F.Awaited;
    }
  }
  return Copy;
}

bool FindHeldRequest(const TMainThreadPicture& Picture, const TThread* Thread, std::size_t Below,
                     THeldRequest& Held) {
  for (std::size_t Frame = 0; Frame < Below && Frame < Picture.Frames.size(); ++Frame) {
    const TMainFrame& F = Picture.Frames[Frame];
    if (F.Kind != TMainFrame::TKind::Pass) continue;
    // Starts behind the running request: with a batch of A, B, C and Running 0, B is found at 1
    // and C at 2, but A is not held.
    for (std::size_t Position = F.Running + 1; Position < F.Batch.size(); ++Position) {
      if (F.Batch[Position] == Thread) {
        Held = {Frame, Position};
        return true;
      }
    }
  }
  return false;
}

}  // namespace safesync
