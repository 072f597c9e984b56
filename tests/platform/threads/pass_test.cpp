// What a servicing pass runs, whom it releases and when, and what it leaves alone: the pass
// nested in a main-thread WaitFor, a pass called off the main thread. Each test is named after
// the fault it catches.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <string>
#include <vector>

#include "safesync/Diagnostics.h"
#include "safesync/Exceptions.h"
#include "safesync/SyncQueue.h"
#include "safesync/Trace.h"
#include "support/TestThreads.h"
#include "support/ThreadStates.h"

using namespace safesync;

using namespace std::chrono_literals;

namespace {

constexpr auto kDeadline = 10s;

// Fault: a main-thread WaitFor whose nested pass, once a fresh request arrives, also runs what is
// left of the batch it was called from. That batch waits behind the method that waits; running
// it from inside the wait is exactly what the plain Synchronize does not do, and why it freezes.
TEST(NestedPass, AMainThreadWaitForRunsTheFreshQueueAndNeverTheRestOfTheEnclosingBatch) {
  std::vector<std::string> Ran;
  TFnThread* Held = nullptr;
  bool HeldWhileFreshRan = false;
  TCall Fresh{[&] {
    Ran.push_back("fresh");
    const TMainThreadPicture Picture = SnapshotMainThread();
    THeldRequest Where{};
    HeldWhileFreshRan = FindHeldRequest(Picture, Held, Picture.Frames.size(), Where);
  }};
  TFnThread* FreshWorker = MakeSynchronizingThread(Fresh);
  TCall Waiting{[&] {
    Ran.push_back("wait starts");
    FreshWorker->Resume();
    (void)FreshWorker->WaitFor();  // its request arrives in the fresh queue
    Ran.push_back("wait ends");
  }};
  TCall HeldCall{[&] { Ran.push_back("held"); }};
  TFnThread* WaitingWorker = MakeSynchronizingThread(Waiting);
  Held = MakeSynchronizingThread(HeldCall);
  WaitingWorker->Resume();
  ASSERT_TRUE(WaitUntilQueued(1, kDeadline));
  Held->Resume();
  ASSERT_TRUE(WaitUntilQueued(2, kDeadline));  // one batch: [waiting, held]

  EXPECT_TRUE(CheckSynchronize());
  EXPECT_EQ(Ran, (std::vector<std::string>{"wait starts", "fresh", "wait ends", "held"}));
  EXPECT_TRUE(HeldWhileFreshRan) << "the held request was no longer held in the enclosing batch";

  for (TFnThread* W : {WaitingWorker, Held, FreshWorker}) W->Free();
}

// Fault: the main thread's picture numbering its passes apart from the trace (1 for the
// outermost on the stack), so the diagnosis of a freeze named another pass than the trace and
// its picture. Each pass frame carries the number the trace gives that pass.
TEST(PassNumbers, ThePictureNumbersEachPassAsTheTraceDoes) {
  ResetTrace();
  StartTracing();
  std::vector<unsigned long> Numbers;  // the pass frames', outermost first, from inside
  TCall Inner{[&] {
    for (const TMainFrame& F : SnapshotMainThread().Frames)
      if (F.Kind == TMainFrame::TKind::Pass) Numbers.push_back(static_cast<unsigned long>(F.Pass));
  }};
  TFnThread* InnerWorker = MakeSynchronizingThread(Inner);
  TCall Outer{[&] {
    InnerWorker->Resume();
    (void)InnerWorker->WaitFor();  // runs a pass of its own for the inner request
  }};
  TFnThread* OuterWorker = MakeSynchronizingThread(Outer);
  (void)CheckSynchronize();  // a pass before, so numbers on the stack and in the run part ways
  OuterWorker->Resume();
  ASSERT_TRUE(WaitUntilQueued(1, kDeadline));
  EXPECT_TRUE(CheckSynchronize());
  StopTracing();

  std::vector<unsigned long> Traced;  // passes that ran a request, as the trace numbers them
  for (const TTraceRing& R : TraceSnapshot().Rings)
    if (R.MainThread)
      for (const TTraceRecord& Rec : R.Records)
        if (Rec.Event == TTraceEvent::RequestStarted) Traced.push_back(Rec.B >> 32);
  ASSERT_EQ(Numbers.size(), 2u);
  EXPECT_GT(Numbers[0], 1u);
  EXPECT_EQ(Numbers, Traced);
  for (TFnThread* W : {OuterWorker, InnerWorker}) W->Free();
  ResetTrace();
}

// Fault: a pass that releases the workers of its batch only once the whole batch has run. Each
// worker must go on right after its own method: here the second method of the batch waits for
// the first worker to have come back from Synchronize.
TEST(PassRelease, EachWorkerGoesOnRightAfterItsOwnMethodNotAtTheEndOfTheBatch) {
  std::atomic<bool> FirstBack{false};
  TCall First{[] {}};
  auto* FirstWorker = new TFnThread([&](TFnThread& Self) {
    Self.Synchronize(First.Method());
    FirstBack = true;
  });
  bool SawFirstBack = false;
  TCall Second{[&] { SawFirstBack = PollUntil([&] { return FirstBack.load(); }, kDeadline); }};
  TFnThread* SecondWorker = MakeSynchronizingThread(Second);
  FirstWorker->Resume();
  ASSERT_TRUE(WaitUntilQueued(1, kDeadline));
  SecondWorker->Resume();
  ASSERT_TRUE(WaitUntilQueued(2, kDeadline));

  EXPECT_TRUE(CheckSynchronize());
  EXPECT_TRUE(SawFirstBack) << "the first worker was held until the end of the batch";
  FirstWorker->Free();
  SecondWorker->Free();
}

// Fault: CheckSynchronize off the main thread that raises only after it has taken the queue. It
// must raise before it touches anything: the requests stay queued for the main thread.
TEST(PassOffTheMainThread, RaisesBeforeTakingTheQueueSoTheRequestsStayForTheMainThread) {
  bool Ran = false;
  TCall Queued{[&] { Ran = true; }};
  TFnThread* Waiting = MakeSynchronizingThread(Queued);
  Waiting->Resume();
  ASSERT_TRUE(WaitUntilQueued(1, kDeadline));

  bool Raised = false;
  std::latch Tried(1);
  auto* Caller = new TFnThread([&](TFnThread&) {
    try {
      (void)CheckSynchronize();
    } catch (const EThread&) {
      Raised = true;
    }
    Tried.count_down();
  });
  Caller->Resume();
  Tried.wait();  // not WaitFor: its pass would run the queued request
  const std::vector<TSyncRequest> Left = SyncQueueSnapshot();
  (void)Caller->WaitFor();
  Caller->Free();

  EXPECT_TRUE(Raised);
  ASSERT_EQ(Left.size(), 1u) << "the failed call took the queue: its worker is lost for good";
  EXPECT_EQ(Left[0].Thread, Waiting);
  (void)Waiting->WaitFor();
  EXPECT_TRUE(Ran);
  Waiting->Free();
}

}  // namespace
