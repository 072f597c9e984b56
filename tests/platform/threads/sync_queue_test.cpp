// The synchronize queue: what a servicing pass takes, runs and returns, and where exceptions go.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "safesync/Exceptions.h"
#include "safesync/MainThread.h"
#include "safesync/SyncQueue.h"
#include "support/TestThreads.h"

using namespace safesync;

using namespace std::chrono_literals;

namespace {

constexpr auto kDeadline = 10s;

TEST(SyncQueue, APassTakesTheWholeQueueAndLaterArrivalsWaitForTheNextPass) {
  std::vector<int> Ran;
  TCall Late{[&] { Ran.push_back(4); }};
  TFnThread* LateWorker = MakeSynchronizingThread(Late);

  // The first method of the batch lets a fourth request arrive while the pass is running.
  TCall First{[&] {
    Ran.push_back(1);
    LateWorker->Resume();
    ASSERT_TRUE(WaitUntilQueued(1, kDeadline));
  }};
  TCall Second{[&] { Ran.push_back(2); }};
  TCall Third{[&] { Ran.push_back(3); }};
  std::vector<TFnThread*> Workers;
  for (TCall* Call : {&First, &Second, &Third}) {
    Workers.push_back(MakeSynchronizingThread(*Call));
    Workers.back()->Resume();
    ASSERT_TRUE(WaitUntilQueued(Workers.size(), kDeadline));  // arrive in this order
  }

  EXPECT_TRUE(CheckSynchronize());
  EXPECT_EQ(Ran, (std::vector<int>{1, 2, 3}));
  ASSERT_EQ(SyncQueueSnapshot().size(), 1u);
  EXPECT_EQ(SyncQueueSnapshot()[0].Thread, LateWorker);

  EXPECT_TRUE(CheckSynchronize());
  EXPECT_EQ(Ran, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_FALSE(CheckSynchronize()) << "an empty queue runs nothing";

  Workers.push_back(LateWorker);
  for (TFnThread* W : Workers) W->Free();
}

TEST(SyncQueue, CheckSynchronizeOffTheMainThreadRaises) {
  std::string Message;
  unsigned long WorkerId = 0;
  auto* Worker = new TFnThread([&](TFnThread&) {
    WorkerId = CurrentThreadId();
    try {
      (void)CheckSynchronize();
    } catch (const EThread& E) {
      Message = E.what();
    }
  });
  Worker->Resume();
  (void)Worker->WaitFor();
  Worker->Free();

  char Expected[128];
  std::snprintf(Expected, sizeof Expected,
                "CheckSynchronize called from thread $%lx, which is NOT the main thread", WorkerId);
  EXPECT_EQ(Message, Expected);
  EXPECT_TRUE(std::regex_match(Message, std::regex(R"(.*thread \$[0-9a-f]+, which.*)")));
}

// Remembers where each one was built, so a test can tell the very object from a copy.
struct TMarkedError : std::exception {
  static inline const void* LastBuilt = nullptr;
  TMarkedError() { LastBuilt = this; }
  TMarkedError(const TMarkedError&) : std::exception() { LastBuilt = nullptr; }  // a copy: lost
};

TEST(SyncQueue, AnExceptionCrossesToTheWorkerAsTheSameObject) {
  TCall Raising{[] { throw TMarkedError(); }};
  const void* Thrown = nullptr;
  const void* Caught = nullptr;
  auto* Worker = new TFnThread([&](TFnThread& Self) {
    try {
      Self.Synchronize(Raising.Method());
    } catch (const TMarkedError& E) {
      Caught = &E;
    }
    Thrown = TMarkedError::LastBuilt;
  });
  Worker->Resume();
  EXPECT_EQ(Worker->WaitFor(), 0);
  Worker->Free();
  ASSERT_NE(Caught, nullptr) << "the worker did not get the exception";
  EXPECT_EQ(Caught, Thrown);
}

// The request lives on the worker's stack, which is gone as soon as the worker sees its answer:
// the main thread must touch only what outlives it. The address sanitizer build (with
// detect_stack_use_after_return, set for this test) turns a late touch into a failure here.
TEST(SyncQueue, TheAnswerTouchesNothingOfTheRequestOnceTheWorkerMaySeeIt) {
  constexpr int kWorkers = 300;
  const long FreedBefore = TThread::Counts().Freed;
  TCall Nothing{[] {}};
  for (int I = 0; I < kWorkers; ++I) {
    auto* Worker = new TFnThread([&](TFnThread& Self) {
      Self.FreeOnTerminate = true;
      Self.Synchronize(Nothing.Method());  // returns, and the thread ends, at once
    });
    Worker->Resume();
    ASSERT_TRUE(WaitUntilQueued(1, kDeadline));
    EXPECT_TRUE(CheckSynchronize());
  }
  const auto End = std::chrono::steady_clock::now() + kDeadline;
  while (TThread::Counts().Freed - FreedBefore < kWorkers) {
    ASSERT_LT(std::chrono::steady_clock::now(), End) << "the workers did not all end";
    WaitForSyncEvent(std::chrono::milliseconds(1));
  }
}

TEST(SyncQueue, OnTheMainThreadSynchronizeCallsAtOnce) {
  bool Ran = false;
  TCall Call{[&] { Ran = true; }};
  auto* Idle = new TFnThread([](TFnThread&) {});
  Idle->Synchronize(Call.Method());  // called here, on the main thread
  EXPECT_TRUE(Ran);
  EXPECT_TRUE(SyncQueueSnapshot().empty());
  Idle->Free();
}

}  // namespace
