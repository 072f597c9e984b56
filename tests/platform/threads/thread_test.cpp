// The thread class: WaitFor on the main thread and on a worker, the end of a thread, freeing.
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/threads/SyncInternals.h"
#include "platform/threads/TestingHooks.h"
#include "safesync/Diagnostics.h"
#include "safesync/Exceptions.h"
#include "safesync/MainThread.h"
#include "safesync/SyncQueue.h"
#include "support/TestThreads.h"
#include "support/ThreadStates.h"

using namespace safesync;

namespace {

TEST(ThreadWaitFor, OnTheMainThreadServicesRequestsArrivingMeanwhileAndReturnsTheExitCode) {
  std::vector<std::thread::id> RanOn;
  TCall Record{[&] { RanOn.push_back(std::this_thread::get_id()); }};
  auto* Worker = new TFnThread([&](TFnThread& Self) {
    for (int I = 0; I < 3; ++I) Self.Synchronize(Record.Method());
    Self.ReturnValue = 42;
  });
  Worker->Resume();
  EXPECT_EQ(Worker->WaitFor(), 42);
  EXPECT_EQ(RanOn, std::vector<std::thread::id>(3, std::this_thread::get_id()));
  Worker->Free();
}

TEST(ThreadWaitFor, OnAWorkerWaitsWithoutServicing) {
  // A worker's WaitFor must leave the queue to the main thread: were it to service it, the pass
  // would raise off the main thread and end the waiter with that error.
  std::thread::id RanOn;
  TCall Record{[&] { RanOn = std::this_thread::get_id(); }};
  auto* Awaited = new TFnThread([&](TFnThread& Self) {
    Self.Synchronize(Record.Method());
    Self.ReturnValue = 5;
  });
  int Seen = -1;
  auto* Waiter = new TFnThread([&](TFnThread&) { Seen = Awaited->WaitFor(); });
  Awaited->Resume();
  ASSERT_TRUE(WaitUntilQueued(1, std::chrono::seconds(10)));
  Waiter->Resume();
  (void)Waiter->WaitFor();  // the main thread's WaitFor runs Awaited's request
  EXPECT_EQ(Seen, 5);
  EXPECT_FALSE(Waiter->FatalException);
  EXPECT_EQ(RanOn, std::this_thread::get_id());
  Waiter->Free();
  Awaited->Free();
}

// Remembers the exception object built last, to tell the very object from a copy.
struct TMarked : std::exception {
  static inline const void* LastBuilt = nullptr;
  TMarked() { LastBuilt = this; }
};

TEST(ThreadEnd, AnExceptionLeavingExecuteIsKeptAsTheSameObject) {
  auto* Worker = new TFnThread([](TFnThread& Self) {
    Self.ReturnValue = 7;
    throw TMarked();
  });
  Worker->Resume();
  EXPECT_EQ(Worker->WaitFor(), 7);
  EXPECT_TRUE(Worker->Finished());
  ASSERT_TRUE(Worker->FatalException);
  try {
    std::rethrow_exception(Worker->FatalException);
  } catch (const TMarked& E) {
    EXPECT_EQ(&E, TMarked::LastBuilt);
  }
  Worker->Free();
}

// The system thread may touch nothing of the object once WaitFor can see it end; the
// sanitizer builds turn any such touch into a failure here.
TEST(ThreadFree, RightAfterWaitForIsSafe) {
  for (int I = 0; I < 200; ++I) {
    auto* Worker = new TFnThread([](TFnThread& Self) { Self.ReturnValue = 1; });
    Worker->Resume();
    ASSERT_EQ(Worker->WaitFor(), 1);
    Worker->Free();
  }
}

TEST(ThreadFree, OfANeverResumedThreadTerminatesItWithoutRunningExecute) {
  std::atomic<bool> Ran{false};
  const auto Before = TThread::Counts();
  auto* Worker = new TFnThread([&](TFnThread&) { Ran = true; });
  Worker->Free();
  EXPECT_FALSE(Ran);
  const auto After = TThread::Counts();
  EXPECT_EQ(After.Created - Before.Created, 1);
  EXPECT_EQ(After.Ended - Before.Ended, 1);
  EXPECT_EQ(After.Freed - Before.Freed, 1);
}

struct TFreeCase {
  bool WithOnTerminate;
};

void PrintTo(const TFreeCase& C, std::ostream* Os) {
  *Os << (C.WithOnTerminate ? "with" : "without") << " OnTerminate";
}

class ThreadFreeNeverResumed : public testing::TestWithParam<TFreeCase> {};

std::vector<const TThread*> QueuedThreads() {
  std::vector<const TThread*> Threads;
  for (const TSyncRequest& Request : SyncQueueSnapshot()) Threads.push_back(Request.Thread);
  return Threads;
}

// What a click handler does when a source cannot be made: it frees the target, never resumed,
// while pairs started before it have their requests queued. A pass there would run them inside
// the handler, where a plain pair's WaitFor can freeze it for good.
TEST_P(ThreadFreeNeverResumed, OnTheMainThreadRunsNoOtherThreadsRequest) {
  constexpr std::size_t kQueued = 3;
  int OthersRan = 0;
  TCall Other{[&] { ++OthersRan; }};
  std::vector<TFnThread*> Started;
  for (std::size_t I = 0; I < kQueued; ++I) {
    Started.push_back(new TFnThread([&](TFnThread& Self) { Self.Synchronize(Other.Method()); }));
    Started.back()->Resume();
  }
  ASSERT_TRUE(WaitUntilQueued(kQueued, std::chrono::seconds(10)));

  std::thread::id EndedOn;
  TCall Ending{[&] { EndedOn = std::this_thread::get_id(); }};
  auto* Unstarted = new TFnThread([](TFnThread&) { ADD_FAILURE() << "Execute ran"; });
  if (GetParam().WithOnTerminate) Unstarted->OnTerminate = Ending.Method();
  const std::vector<const TThread*> QueuedBefore = QueuedThreads();
  const unsigned long PassesBefore = SnapshotMainThread().PassesStarted;
  const auto Before = TThread::Counts();
  Unstarted->Free();

  EXPECT_EQ(SnapshotMainThread().PassesStarted, PassesBefore) << "Free ran a pass";
  EXPECT_EQ(OthersRan, 0);
  EXPECT_EQ(QueuedThreads(), QueuedBefore) << "the queue changed";
  if (GetParam().WithOnTerminate) {
    EXPECT_EQ(EndedOn, std::this_thread::get_id()) << "OnTerminate did not run on the main thread";
  }
  const auto After = TThread::Counts();
  EXPECT_EQ(After.Ended - Before.Ended, 1);
  EXPECT_EQ(After.Freed - Before.Freed, 1);

  for (TFnThread* T : Started) (void)T->WaitFor();  // the main thread's WaitFor runs their requests
  EXPECT_EQ(OthersRan, static_cast<int>(kQueued));
  for (TFnThread* T : Started) T->Free();
}

INSTANTIATE_TEST_SUITE_P(Cases, ThreadFreeNeverResumed,
                         testing::Values(TFreeCase{false}, TFreeCase{true}), [](const auto& Info) {
                           return Info.param.WithOnTerminate ? "WithOnTerminate"
                                                             : "WithoutOnTerminate";
                         });

// Fault: the requests a Free of a never-resumed thread leaves queued (taken off the list's head
// into the main thread's backlog while it looked for the thread's own) lose their place: the
// next pass must run them first, in arrival order, and then what came after them.
TEST(ThreadFree, RequestsLeftQueuedByAFreeRunBeforeLaterOnesInArrivalOrder) {
  std::vector<const TThread*> RanInOrder;  // main thread only
  auto MakeRecorder = [&] {
    return new TFnThread([&](TFnThread& Self) {
      TCall Mine{[&] { RanInOrder.push_back(&Self); }};
      Self.Synchronize(Mine.Method());
    });
  };
  std::vector<TFnThread*> Workers;
  for (std::size_t I = 0; I < 3; ++I) {
    Workers.push_back(MakeRecorder());
    Workers.back()->Resume();
    ASSERT_TRUE(WaitUntilQueued(I + 1, std::chrono::seconds(10)));  // arrive in this order
  }
  auto* Unstarted = new TFnThread([](TFnThread&) { ADD_FAILURE() << "Execute ran"; });
  Unstarted->Free();  // looks through the queue for its own requests, runs none of the others
  Workers.push_back(MakeRecorder());  // one more, after them
  Workers.back()->Resume();
  ASSERT_TRUE(WaitUntilQueued(4, std::chrono::seconds(10)));

  EXPECT_TRUE(CheckSynchronize());
  const std::vector<const TThread*> Expected(Workers.begin(), Workers.end());
  EXPECT_EQ(RanInOrder, Expected) << "the pass did not run the queue in arrival order";
  for (TFnThread* T : Workers) (void)T->WaitFor();
  for (TFnThread* T : Workers) T->Free();
}

TEST(ThreadFree, FreeOnTerminateFreesTheThreadAsItEnds) {
  const auto Before = TThread::Counts();
  auto* Worker = new TFnThread([](TFnThread& Self) { Self.FreeOnTerminate = true; });
  Worker->Resume();
  // Nothing to wait on but the counts: the object is gone by the time they move.
  for (int I = 0; I < 10000 && TThread::Counts().Freed == Before.Freed; ++I) {
    WaitForSyncEvent(std::chrono::milliseconds(1));
    (void)CheckSynchronize();
  }
  EXPECT_EQ(TThread::Counts().Freed - Before.Freed, 1);
}

// The size of the stack the calling thread runs on, as the system reports it.
std::size_t OwnStackSize() {
  pthread_attr_t Attr;
  if (pthread_getattr_np(pthread_self(), &Attr) != 0) return 0;
  std::size_t Size = 0;
  pthread_attr_getstacksize(&Attr, &Size);
  pthread_attr_destroy(&Attr);
  return Size;
}

class TStackThread : public TThread {
 public:
  using TThread::TThread;
  std::size_t Seen = 0;

 protected:
  void Execute() override { Seen = OwnStackSize(); }
};

TEST(ThreadCreate, WithoutAStackSizeGetsTheSystemDefaultAndWithOneGetsThatSize) {
  std::size_t Default = 0;
  std::thread([&] { Default = OwnStackSize(); }).join();
  ASSERT_GT(Default, 0u);

  auto* Plain = new TStackThread(true);
  Plain->Resume();
  (void)Plain->WaitFor();
  EXPECT_EQ(Plain->Seen, Default) << "a class that does not ask gets what any thread gets";
  Plain->Free();

  // The system may round up (a sanitizer's runtime adds room of its own), never down.
  constexpr std::size_t kAsked = 256 * 1024;
  auto* Small = new TStackThread(true, kAsked);
  Small->Resume();
  (void)Small->WaitFor();
  EXPECT_GE(Small->Seen, kAsked);
  EXPECT_LT(Small->Seen, 2 * kAsked);
  Small->Free();
}

TEST(ThreadCreate, AStackTooSmallForTheSystemRaisesAndLeavesNoThread) {
  const auto Before = TThread::Counts();
  try {
    new TStackThread(true, 1);
    ADD_FAILURE() << "a one-byte stack was accepted";
  } catch (const EThread& E) {
    EXPECT_STREQ(E.what(), "Thread creation error: Invalid argument");
  }
  const auto After = TThread::Counts();
  EXPECT_EQ(After.Created, Before.Created);
  EXPECT_EQ(After.Freed, Before.Freed);
}

struct TMemberError : std::runtime_error {
  TMemberError() : std::runtime_error("a member could not be made") {}
};

// The threads of the process as the maker was about to make the thread, and whether the new
// system thread was seen asleep on its resume gate before the member raised. Only the test's
// maker thread makes threads meanwhile.
std::vector<unsigned long> ThreadsBeforeMaking;
bool NewThreadSeenAsleep = false;

// Waits until the one thread made since ThreadsBeforeMaking sleeps on its resume gate (a word
// that reads kHeldAsleep): an end that only marks the gate and wakes nobody leaves it asleep.
bool NewThreadSleepsOnItsResumeGate() {
  return PollUntil(
      [] {
        for (const unsigned long Tid : ThreadIds()) {
          if (std::find(ThreadsBeforeMaking.begin(), ThreadsBeforeMaking.end(), Tid) !=
              ThreadsBeforeMaking.end())
            continue;
          if (AsleepOnFutex(Tid, sync_internal::TThreadHandle::kHeldAsleep)) return true;
        }
        return false;
      },
      std::chrono::seconds(10));
}

struct TRaisingMember {
  TRaisingMember() {
    NewThreadSeenAsleep = NewThreadSleepsOnItsResumeGate();
    throw TMemberError();
  }
};

// The base constructor has made the suspended system thread by the time the member raises.
class TRaisingInConstructor : public TThread {
 public:
  TRaisingInConstructor() : TThread(true) {}

 protected:
  void Execute() override { ADD_FAILURE() << "Execute ran on a half-built object"; }
  void DoTerminate() override { ADD_FAILURE() << "DoTerminate ran on a half-built object"; }

 private:
  TRaisingMember Member;
};

// Fault: a destructor that tells the parked system thread to end without waking it; the thread
// sleeps on, and the join waits for ever. The member raises only once the thread sleeps.
TEST(ThreadCreate, ADerivedConstructorThatRaisesLeavesNothingBehind) {
  const auto Before = TThread::Counts();
  // On a thread of its own, so that a hang shows as a failure here: that thread is then left
  // stuck, but the test ends.
  auto Raised = std::make_shared<std::promise<bool>>();  // the thread's own, should it stick
  std::future<bool> Result = Raised->get_future();
  std::thread([Raised] {
    ThreadsBeforeMaking = ThreadIds();
    try {
      new TRaisingInConstructor;
      Raised->set_value(false);
    } catch (const TMemberError&) {
      Raised->set_value(true);
    }
  }).detach();
  ASSERT_EQ(Result.wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "new hangs: the base destructor waits for a system thread that never ends";
  EXPECT_TRUE(Result.get()) << "the member's exception did not come out of new";
  EXPECT_TRUE(NewThreadSeenAsleep) << "the test could not put the new thread to sleep first";
  const auto After = TThread::Counts();
  EXPECT_EQ(After.Created - Before.Created, 1);
  EXPECT_EQ(After.Ended - Before.Ended, 1) << "the system thread did not end";
  EXPECT_EQ(After.Freed - Before.Freed, 1);
}

// Fault: a resume that wakes its thread only when it did not say it sleeps (or never). The
// thread is made on a thread of the test's own and resumed only once it sleeps on its gate.
TEST(ThreadResume, AThreadAsleepOnItsResumeGateIsWokenAndRuns) {
  auto Ran = std::make_shared<std::atomic<bool>>(false);
  auto Done = std::make_shared<std::promise<bool>>();  // the thread's own, should it stick
  std::future<bool> Result = Done->get_future();
  std::thread([Ran, Done] {
    ThreadsBeforeMaking = ThreadIds();
    auto* Worker = new TFnThread([Ran](TFnThread&) { Ran->store(true); });
    const bool Asleep = NewThreadSleepsOnItsResumeGate();
    Worker->Resume();
    (void)Worker->WaitFor();
    Worker->Free();
    Done->set_value(Asleep);
  }).detach();
  ASSERT_EQ(Result.wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "WaitFor hangs: the resume did not wake the thread asleep on its gate";
  EXPECT_TRUE(Result.get()) << "the test could not put the new thread to sleep first";
  EXPECT_TRUE(Ran->load());
}

struct TObserverError {};
void RaiseOnMade(const TThread*, testing_internal::TThreadEvent Event) {
  if (Event == testing_internal::TThreadEvent::Made) throw TObserverError{};
}

// The same with the base constructor itself raising after its system thread exists: a thread
// observer that raises as the thread is made.
TEST(ThreadCreate, AnObserverThatRaisesAsAThreadIsMadeLeavesNothingBehind) {
  const auto Before = TThread::Counts();
  std::optional<testing_internal::TScopedThreadObserver> Observer(std::in_place, &RaiseOnMade);
  auto Raised = std::make_shared<std::promise<bool>>();
  std::future<bool> Result = Raised->get_future();
  std::thread([Raised] {
    try {
      new TFnThread([](TFnThread&) {});
      Raised->set_value(false);
    } catch (const TObserverError&) {
      Raised->set_value(true);
    }
  }).detach();
  const bool Ended = Result.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  Observer.reset();
  ASSERT_TRUE(Ended) << "new hangs";
  EXPECT_TRUE(Result.get()) << "the observer's exception did not come out of new";
  const auto After = TThread::Counts();
  EXPECT_EQ(After.Created - Before.Created, 1);
  EXPECT_EQ(After.Ended - Before.Ended, 1) << "the system thread was left parked";
  EXPECT_EQ(After.Freed - Before.Freed, 1);
}

TEST(ThreadCreate, OnlySuspendedCreationIsAccepted) {
  struct TUnsuspended : TThread {
    TUnsuspended() : TThread(false) {}
    void Execute() override {}
  };
  EXPECT_THROW(new TUnsuspended, EThread);
}

}  // namespace
