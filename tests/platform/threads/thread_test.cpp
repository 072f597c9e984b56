// The thread class: WaitFor on the main thread and on a worker, the end of a thread, freeing.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <thread>

#include "platform/threads/Exceptions.h"
#include "platform/threads/MainThread.h"
#include "platform/threads/SyncQueue.h"
#include "support/TestThreads.h"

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
  Waiter->WaitFor();  // the main thread's WaitFor runs Awaited's request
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

TEST(ThreadFree, FreeOnTerminateFreesTheThreadAsItEnds) {
  const auto Before = TThread::Counts();
  auto* Worker = new TFnThread([](TFnThread& Self) { Self.FreeOnTerminate = true; });
  Worker->Resume();
  // Nothing to wait on but the counts: the object is gone by the time they move.
  for (int I = 0; I < 10000 && TThread::Counts().Freed == Before.Freed; ++I) {
    WaitForSyncEvent(std::chrono::milliseconds(1));
    CheckSynchronize();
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
  Plain->WaitFor();
  EXPECT_EQ(Plain->Seen, Default) << "a class that does not ask gets what any thread gets";
  Plain->Free();

  // The system may round up (a sanitizer's runtime adds room of its own), never down.
  constexpr std::size_t kAsked = 256 * 1024;
  auto* Small = new TStackThread(true, kAsked);
  Small->Resume();
  Small->WaitFor();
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

TEST(ThreadCreate, OnlySuspendedCreationIsAccepted) {
  struct TUnsuspended : TThread {
    TUnsuspended() : TThread(false) {}
    void Execute() override {}
  };
  EXPECT_THROW(new TUnsuspended, EThread);
}

}  // namespace
