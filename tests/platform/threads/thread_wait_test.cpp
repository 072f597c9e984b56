// Waiting for a thread and freeing it, and what happens as a thread ends: a main-thread WaitFor
// sleeps, only restarts on its time-out, Free waits for a running thread, OnTerminate runs and
// cannot change what the thread read before it. Each test is named after the fault it catches.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/threads/TestingHooks.h"
#include "safesync/Diagnostics.h"
#include "safesync/MainThread.h"
#include "safesync/Sleep.h"
#include "safesync/SyncQueue.h"
#include "support/TestThreads.h"
#include "support/ThreadStates.h"

using namespace safesync;

using namespace std::chrono_literals;

namespace {

constexpr auto kDeadline = 10s;

// Whether the main thread stands in a WaitFor for `Awaited` now.
bool MainWaitsFor(const TThread* Awaited) {
  const TMainThreadPicture Picture = SnapshotMainThread();
  return !Picture.Frames.empty() && Picture.Frames.back().Kind == TMainFrame::TKind::WaitFor &&
         Picture.Frames.back().Awaited == Awaited;
}

// Fault: a bounded spin that reports success when its time is up. The main thread's WaitFor then
// never goes to sleep: a window frozen in it burns a whole core. Here the awaited thread watches
// the main thread from inside the wait and ends only once it has seen it asleep (or given up).
TEST(MainThreadWaitFor, SleepsWhileTheThreadItWaitsForIsNotAboutToEnd) {
  const unsigned long MainTid = CurrentThreadId();
  bool SawMainAsleep = false;
  auto* Awaited = new TFnThread([&](TFnThread& Self) {
    ASSERT_TRUE(PollUntil([&] { return MainWaitsFor(&Self); }, kDeadline));
    // From here on nothing else can put the main thread to sleep: it is in the wait.
    SawMainAsleep = PollUntil([&] { return IsAsleep(MainTid); }, 5s);
  });
  (void)CheckSynchronize();  // the event is reset: the wait has nothing to service
  Awaited->Resume();
  (void)Awaited->WaitFor();
  EXPECT_TRUE(SawMainAsleep) << "the main thread kept spinning in WaitFor";
  Awaited->Free();
}

// Fault: a main-thread WaitFor that returns on its 1000 ms time-out instead of waiting again. The
// one test here that has to let that time-out pass.
TEST(MainThreadWaitFor, OnlyRestartsTheWaitWhenItsOneSecondSliceRunsOut) {
  auto* Awaited = new TFnThread([](TFnThread& Self) {
    ASSERT_TRUE(PollUntil([&] { return MainWaitsFor(&Self); }, kDeadline));
    Sleep(1500);  // past the first time-out of the wait
    Self.ReturnValue = 3;
  });
  Awaited->Resume();
  const int ExitCode = Awaited->WaitFor();
  const bool FinishedAtReturn = Awaited->Finished();
  EXPECT_TRUE(FinishedAtReturn) << "WaitFor returned before the thread ended";
  EXPECT_EQ(ExitCode, 3);
  for (int I = 0; I < 20 && !Awaited->Finished(); ++I) (void)Awaited->WaitFor();
  Awaited->Free();
}

// Fault: Free that does not wait for a running thread. The thread here still needs the main
// thread to run a request before it can end, so Free must service the queue while it waits. The
// thread observer tells whether the object went before its thread ended; if it did, it services
// the queue itself so that the faulty run fails instead of hanging.
const TThread* Watched = nullptr;
std::atomic<bool> WatchedEnded{false};
bool FreedBeforeEnded = false;
void WatchEndAndFree(const TThread* Thread, testing_internal::TThreadEvent Event) {
  if (Thread != Watched) return;
  if (Event == testing_internal::TThreadEvent::Ended) WatchedEnded = true;
  if (Event != testing_internal::TThreadEvent::Freed || WatchedEnded) return;
  FreedBeforeEnded = true;
  PollUntil(
      [] {
        (void)CheckSynchronize();
        return WatchedEnded.load();
      },
      kDeadline);
}

TEST(ThreadFree, OfARunningThreadWaitsForItsEndServicingTheQueue) {
  bool Ran = false;
  TCall Last{[&] { Ran = true; }};
  const testing_internal::TScopedThreadObserver Observer(&WatchEndAndFree);
  auto* Worker = new TFnThread([&](TFnThread& Self) { Self.Synchronize(Last.Method()); });
  Watched = Worker;
  Worker->Resume();
  ASSERT_TRUE(WaitUntilQueued(1, kDeadline));  // running, blocked on the main thread
  Worker->Free();
  EXPECT_FALSE(FreedBeforeEnded) << "Free freed the object of a thread that was still running";
  EXPECT_TRUE(Ran);
}

// Faults: DoTerminate that never runs OnTerminate; FreeOnTerminate and ReturnValue read after
// DoTerminate instead of before it. OnTerminate may change both; the values the thread read
// before it count.
TEST(ThreadEnd, RunsOnTerminateOnTheMainThreadAndKeepsTheValuesReadBeforeIt) {
  TFnThread* Worker = nullptr;
  int OnTerminateRuns = 0;
  std::thread::id RanOn;
  TCall OnTerminate{[&] {
    ++OnTerminateRuns;
    RanOn = std::this_thread::get_id();
    Worker->ReturnValue = 99;
    Worker->FreeOnTerminate = true;
  }};
  Worker = new TFnThread([](TFnThread& Self) {
    Self.ReturnValue = 7;
    Self.FreeOnTerminate = false;
  });
  Worker->OnTerminate = OnTerminate.Method();
  const long FreedBefore = TThread::Counts().Freed;
  Worker->Resume();
  const int ExitCode = Worker->WaitFor();  // runs OnTerminate in its pass
  const bool FreedItself = TThread::Counts().Freed != FreedBefore;

  EXPECT_EQ(OnTerminateRuns, 1);
  EXPECT_EQ(RanOn, std::this_thread::get_id());
  EXPECT_EQ(ExitCode, 7) << "the exit code was read after OnTerminate";
  EXPECT_FALSE(FreedItself) << "FreeOnTerminate was read after OnTerminate";
  if (!FreedItself) Worker->Free();
}

}  // namespace
