#include "safesync/Diagnostics.h"

#include <array>
#include <atomic>

#include "platform/threads/DiagnosticsInternals.h"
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

struct TPicture {
  TMutex Lock;
  std::array<TFrameRecord, kMaxFrames> Frames GUARDED_BY(Lock);
  std::size_t Depth GUARDED_BY(Lock) = 0;  // written by the main thread only
  std::atomic<unsigned long> PassesStarted{0};
  std::atomic<unsigned long> OutermostChanges{0};  // written by the main thread only
};

// Main thread, under the picture's lock.
void CountOutermostChange(TPicture& P) {
  P.OutermostChanges.store(P.OutermostChanges.load(std::memory_order_relaxed) + 1,
                           std::memory_order_relaxed);
}

std::atomic<diagnostics_internal::TThreadWatcher> WatcherSlot{nullptr};

TPicture& Picture() {
  static auto* const State = new TPicture;  // never destroyed: threads may outlive main
  return *State;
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
  if (P.Depth == 0) CountOutermostChange(P);  // once the frame is there: the count stays odd
  ++P.Depth;
}

void RequestStarting(std::size_t Position) {
  if (std::atomic<std::size_t>* const Running = InnermostRunning(Picture()))
    Running->store(Position, std::memory_order_relaxed);
}

void WaitForStarted(const TThread* Awaited) {
  TPicture& P = Picture();
  const TMutexLock Guard(P.Lock);
  if (P.Depth < kMaxFrames) {
    TFrameRecord& F = P.Frames[P.Depth];
    F.Kind = TMainFrame::TKind::WaitFor;
    F.Awaited = Awaited;
  }
  if (P.Depth == 0) CountOutermostChange(P);
  ++P.Depth;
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
