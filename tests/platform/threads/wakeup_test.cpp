// How the main thread learns that there is work: the synchronize event, which a pass resets before
// it takes the queue and which a request and a thread's end set, and the WakeMainThread hook.
// Each test is named after the fault it catches.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <thread>
#include <utility>

#include "platform/threads/TestingHooks.h"
#include "safesync/Diagnostics.h"
#include "safesync/MainThread.h"
#include "safesync/SyncQueue.h"
#include "support/TestThreads.h"
#include "support/ThreadStates.h"

using namespace safesync;

using namespace std::chrono_literals;

namespace {

constexpr auto kDeadline = 10s;

// A WakeMainThread hook that counts its calls: once it has been called for a request, that
// request has been appended and has set the event.
std::atomic<int> Wakes{0};
void CountWake() {
  Wakes.fetch_add(1);
  Wakes.notify_all();
}
bool WaitForWakes(int Count) {
  return PollUntil([&] { return Wakes.load() >= Count; }, kDeadline);
}

class SyncEvent : public testing::Test {
 protected:
  void SetUp() override {
    Wakes = 0;
    SetWakeMainThread(&CountWake);
  }
  void TearDown() override { SetWakeMainThread(nullptr); }
};

// Fault: a pass that never resets the event; an idle main loop would then never sleep again.
TEST_F(SyncEvent, APassResetsTheEventItServices) {
  std::latch MayEnd(1);  // the worker's end would set the event again: hold it
  TCall Nothing{[] {}};
  auto* Worker = new TFnThread([&](TFnThread& Self) {
    Self.Synchronize(Nothing.Method());
    MayEnd.wait();
  });
  Worker->Resume();
  ASSERT_TRUE(WaitForWakes(1)) << "the request never set the event";
  ASSERT_TRUE(WaitForSyncEvent(0ms));

  EXPECT_TRUE(CheckSynchronize());
  EXPECT_FALSE(WaitForSyncEvent(0ms)) << "the pass left the event set";

  MayEnd.count_down();
  (void)Worker->WaitFor();
  Worker->Free();
}

// Fault: a pass that resets the event after it has taken the queue. A request appended and
// signalled between the take and the reset then stands in the queue with no event to announce
// it: a main-thread WaitFor waiting for its thread would never run it.
TFnThread* LateWorker = nullptr;
bool LateWorkerSignalled = false;
void BringInTheLateRequest(std::span<const TSyncRequest* const>) {
  if (LateWorker == nullptr) return;
  std::exchange(LateWorker, nullptr)->Resume();
  LateWorkerSignalled = WaitForWakes(1);  // appended, and the event set, right after the take
}

TEST_F(SyncEvent, ARequestArrivingRightAfterThePassTookTheQueueKeepsItsEvent) {
  const testing_internal::TScopedSyncPassObserver Observer(&BringInTheLateRequest);
  TCall Nothing{[] {}};
  auto* Worker = new TFnThread([&](TFnThread& Self) { Self.Synchronize(Nothing.Method()); });
  LateWorker = Worker;  // the observer brings it in once, then does nothing

  EXPECT_FALSE(CheckSynchronize()) << "the pass took its (empty) batch before the request came";
  ASSERT_TRUE(LateWorkerSignalled) << "the late request never set the event";
  ASSERT_EQ(SyncQueueSnapshot().size(), 1u);
  EXPECT_TRUE(WaitForSyncEvent(0ms)) << "the request that came after the take lost its event";

  // Without its event a main-thread WaitFor would never run it: run it here instead.
  EXPECT_TRUE(CheckSynchronize());
  (void)Worker->WaitFor();
  Worker->Free();
}

// Fault: a thread whose end does not set the event. A main-thread WaitFor must wake, and run a
// pass, when any thread ends, not only the one it waits for.
TEST_F(SyncEvent, AnyThreadsEndWakesAMainThreadWaitFor) {
  auto* Other = new TFnThread([](TFnThread&) {});
  bool PassRan = false;
  auto* Awaited = new TFnThread([&](TFnThread& Self) {
    ASSERT_TRUE(PollUntil(
        [&] {
          const TMainThreadPicture P = SnapshotMainThread();
          return !P.Frames.empty() && P.Frames.back().Kind == TMainFrame::TKind::WaitFor &&
                 P.Frames.back().Awaited == &Self;
        },
        kDeadline));
    const unsigned long Before = SnapshotMainThread().PassesStarted;
    Other->Resume();  // ends at once, queueing nothing
    PassRan = PollUntil([&] { return SnapshotMainThread().PassesStarted > Before; }, kDeadline);
  });
  (void)CheckSynchronize();  // leaves the event reset: only Other's end may set it now
  Awaited->Resume();
  (void)Awaited->WaitFor();
  EXPECT_TRUE(PassRan) << "another thread ended and the main thread's WaitFor did not wake";
  (void)Other->WaitFor();
  Other->Free();
  Awaited->Free();
}

// Fault: SetWakeMainThread that returns while a call of the old hook is still running, so that
// whatever the old hook uses may be destroyed under it.
std::atomic<bool> HookEntered{false};
std::atomic<bool> HookEnded{false};
std::atomic<bool> SetterReturned{false};
std::atomic<unsigned long> SetterTid{0};

void SlowHook() {
  HookEntered = true;
  // Stay in the call until the setter has blocked waiting for it, as it must, or has returned.
  PollUntil(
      [] { return SetterReturned.load() || (SetterTid.load() != 0 && IsAsleep(SetterTid.load())); },
      kDeadline);
  HookEnded = true;
}

TEST(WakeMainThread, ReplacingTheHookWaitsForACallOfTheOldOneInProgress) {
  SetWakeMainThread(&SlowHook);
  TCall Nothing{[] {}};
  auto* Worker = new TFnThread([&](TFnThread& Self) { Self.Synchronize(Nothing.Method()); });
  Worker->Resume();
  ASSERT_TRUE(PollUntil([] { return HookEntered.load(); }, kDeadline));

  bool HookEndedFirst = false;
  std::thread Setter([&] {
    SetterTid = CurrentThreadId();
    SetWakeMainThread(nullptr);
    HookEndedFirst = HookEnded.load();
    SetterReturned = true;
  });
  Setter.join();
  EXPECT_TRUE(HookEndedFirst) << "SetWakeMainThread returned while the old hook was running";

  (void)Worker->WaitFor();
  Worker->Free();
}

}  // namespace
