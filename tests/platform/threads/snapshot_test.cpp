// A snapshot of the main thread's picture, taken on another thread, is a copy made under the
// picture's lock: the main thread does not change the picture while a copy is being made, so a
// snapshot never shows a frame half written or one whose batch is being rebuilt. A snapshot of
// the queue walks requests that live on their workers' stacks: it walks them under the lock the
// main thread needs to take them, so no request it reads can be answered (and gone) meanwhile.
//
// Its own program: it replaces operator new, to hold a snapshot in the middle of its copy.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <thread>
#include <utility>
#include <vector>

#include "safesync/Diagnostics.h"
#include "safesync/MainThread.h"
#include "safesync/SyncQueue.h"
#include "support/ReplacedNew.h"
#include "support/TestThreads.h"
#include "support/ThreadStates.h"

using namespace safesync;

using namespace std::chrono_literals;

namespace {

constexpr auto kDeadline = 10s;

// The snapshot held in its copy: the main thread is inside a pass, which it then leaves. With the
// lock kept the main thread waits (asleep) before it ends the frame; without it, the pass ends
// while the copy is still being made.
thread_local bool Snapshotting = false;  // on the snapshot thread, while it copies
thread_local bool InHook = false;
std::atomic<bool> HeldInCopy{false};
std::atomic<bool> MainLeavingTheMethod{false};
std::atomic<bool> PassEnded{false};
std::atomic<bool> PassEndedDuringTheCopy{false};
unsigned long MainTid = 0;

// The queue's snapshot held in its walk, once it has read the first request: the main thread is
// about to take the queue, and must wait (asleep) until the walk is done.
thread_local bool WalkingTheQueue = false;  // on the snapshot thread, while it walks
std::atomic<bool> HeldInWalk{false};
std::atomic<bool> MainTaking{false};
std::atomic<bool> RequestRan{false};
std::atomic<bool> RequestRanDuringTheWalk{false};

void HoldTheWalk() {
  WalkingTheQueue = false;  // this allocation only
  HeldInWalk = true;
  PollUntil([] { return MainTaking.load(); }, kDeadline);
  PollUntil([] { return RequestRan.load() || IsAsleep(MainTid); }, kDeadline);
  RequestRanDuringTheWalk = RequestRan.load();
}

void HoldTheFirstAllocationOfTheCopy(std::size_t) {
  if (InHook) return;
  if (WalkingTheQueue) {
    InHook = true;
    HoldTheWalk();
    InHook = false;
    return;
  }
  if (!Snapshotting) return;
  InHook = true;
  Snapshotting = false;  // this allocation only
  HeldInCopy = true;
  PollUntil([] { return MainLeavingTheMethod.load(); }, kDeadline);
  // Until the pass has ended, or the main thread sleeps before it could end it (the /proc read
  // allocates: InHook lets that through).
  PollUntil([] { return PassEnded.load() || IsAsleep(MainTid); }, kDeadline);
  PassEndedDuringTheCopy = PassEnded.load();
  InHook = false;
}

[[maybe_unused]] const bool HookInstalled =
    (test_support::AllocationHook = &HoldTheFirstAllocationOfTheCopy, true);

// Fault: a snapshot that copies the picture without its lock. Only ThreadSanitizer saw it; here
// the copy is held while the main thread ends its pass, which it must not do before the copy is
// done.
TEST(MainThreadSnapshot, APassDoesNotEndItsFrameWhileASnapshotIsCopyingThePicture) {
#ifdef DEADLOCK_UNDER_TSAN
  GTEST_SKIP() << "ThreadSanitizer's operator new cannot be replaced; it sees the race itself";
#endif
  MainTid = CurrentThreadId();
  std::thread Snapshot;
  TCall Method{[&] {
    Snapshot = std::thread([] {
      Snapshotting = true;
      const TMainThreadPicture Picture = SnapshotMainThread();
      EXPECT_EQ(Picture.Frames.size(), 1u) << "the copy did not show the pass it was made in";
    });
    EXPECT_TRUE(PollUntil([] { return HeldInCopy.load(); }, kDeadline));
    MainLeavingTheMethod = true;
  }};
  TFnThread* Worker = MakeSynchronizingThread(Method);
  Worker->Resume();
  ASSERT_TRUE(WaitUntilQueued(1, kDeadline));
  EXPECT_TRUE(CheckSynchronize());
  PassEnded = true;
  Snapshot.join();
  EXPECT_FALSE(PassEndedDuringTheCopy) << "the pass ended its frame while a snapshot copied it";
  (void)Worker->WaitFor();
  Worker->Free();
}

// Fault: a snapshot that walks the queue's requests while the main thread may take them: the pass
// would run and answer a request whose worker then returns, and the walk go on through its
// frame (the address sanitizer, which keeps returned frames poisoned here, sees the read).
TEST(QueueSnapshot, APassDoesNotTakeTheQueueWhileASnapshotWalksIt) {
#ifdef DEADLOCK_UNDER_TSAN
  GTEST_SKIP() << "ThreadSanitizer's operator new cannot be replaced; it sees the race itself";
#endif
  MainTid = CurrentThreadId();
  TCall Method{[] { RequestRan = true; }};
  TFnThread* Worker = MakeSynchronizingThread(Method);
  Worker->Resume();
  ASSERT_TRUE(WaitUntilQueued(1, kDeadline));
  std::thread Snapshot([Worker] {
    WalkingTheQueue = true;
    const std::vector<TSyncRequest> Queue = SyncQueueSnapshot();
    ASSERT_EQ(Queue.size(), 1u) << "the walk did not show the request it was made over";
    EXPECT_EQ(Queue[0].Thread, Worker);
  });
  ASSERT_TRUE(PollUntil([] { return HeldInWalk.load(); }, kDeadline));
  MainTaking = true;
  EXPECT_TRUE(CheckSynchronize());
  Snapshot.join();
  EXPECT_FALSE(RequestRanDuringTheWalk) << "the pass took and ran a request a snapshot walked";
  (void)Worker->WaitFor();
  Worker->Free();
}

// Snapshots taken over and over on another thread while the main thread runs passes with batches
// of changing sizes, each with a pass nested in its first method: every picture is whole (under
// the address sanitizer a copy of a batch being rebuilt reads freed memory; ThreadSanitizer sees
// the race itself).
TEST(MainThreadSnapshot, SnapshotsInALoopSeeWholePicturesOfNestedPassesWithChangingBatches) {
  std::atomic<bool> Stop{false};
  std::atomic<long> Snapshots{0};
  std::atomic<long> Torn{0};
  std::thread Snapshotter([&] {
    while (!Stop.load()) {
      const TMainThreadPicture Picture = SnapshotMainThread();
      // At most a pass, a WaitFor in its first method, and a pass inside that WaitFor.
      bool Whole = Picture.Frames.size() <= 3;
      for (const TMainFrame& Frame : Picture.Frames) {
        if (Frame.Kind != TMainFrame::TKind::Pass) continue;
        if (Frame.Running >= Frame.Batch.size() && Frame.Running != 0) Whole = false;
        for (const TThread* Thread : Frame.Batch) Whole = Whole && Thread != nullptr;
      }
      // The queue, walked meanwhile: every request in it still there as its worker wrote it.
      for (const TSyncRequest& Request : SyncQueueSnapshot())
        Whole = Whole && Request.Thread != nullptr && !Request.Method.IsEmpty();
      (void)WaitUntilQueued(1, 0ms);
      if (!Whole) Torn.fetch_add(1);
      Snapshots.fetch_add(1);
    }
  });

  constexpr int kRounds = 60;
  for (int Round = 1; Round <= kRounds; ++Round) {
    const int Outer = 1 + Round % 7;
    const int Inner = 1 + (Round * 3) % 5;
    bool Nested = false;
    TCall Nothing{[] {}};
    TCall First{[&] {
      if (std::exchange(Nested, true)) return;
      std::vector<TFnThread*> Inners;
      for (int I = 0; I < Inner; ++I) Inners.push_back(MakeSynchronizingThread(Nothing));
      for (TFnThread* T : Inners) T->Resume();
      WaitUntilQueued(static_cast<std::size_t>(Inner), kDeadline);
      for (TFnThread* T : Inners) (void)T->WaitFor();  // the nested passes run their requests
      for (TFnThread* T : Inners) T->Free();
    }};
    std::vector<TFnThread*> Outers;
    for (int I = 0; I < Outer; ++I) Outers.push_back(MakeSynchronizingThread(First));
    for (TFnThread* T : Outers) T->Resume();
    ASSERT_TRUE(WaitUntilQueued(static_cast<std::size_t>(Outer), kDeadline));
    EXPECT_TRUE(CheckSynchronize());
    EXPECT_TRUE(Nested);
    for (TFnThread* T : Outers) (void)T->WaitFor();
    for (TFnThread* T : Outers) T->Free();
  }
  Stop = true;
  Snapshotter.join();
  EXPECT_GT(Snapshots.load(), 0);
  EXPECT_EQ(Torn.load(), 0) << "of " << Snapshots.load() << " snapshots";
}

}  // namespace
