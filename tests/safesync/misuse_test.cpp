// Misuse of a thread object that used to corrupt quietly now fails at once, clearly:
// - a worker that synchronizes through another thread's object gets EThread, and neither that
//   thread, the queue nor the SafeSynchronize gate is touched;
// - a thread object destroyed while its Execute runs (one on the stack) says so in one line on
//   the standard error and aborts, instead of running a method of an object that is gone.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <utility>

#include "safesync/Exceptions.h"
#include "safesync/SafeSyncThread.h"
#include "safesync/SyncQueue.h"
#include "support/TestThreads.h"

using namespace safesync;

using namespace std::chrono_literals;

namespace {

constexpr auto kDeadline = 10s;

// A safe worker whose Execute runs the given body, with both kinds of synchronize callable.
class TSafeFnThread : public TSafeSyncThread {
 public:
  explicit TSafeFnThread(std::function<void(TSafeFnThread&)> Body)
      : TSafeSyncThread(true), FBody(std::move(Body)) {}
  using TThread::Synchronize;

 protected:
  void Execute() override { FBody(*this); }

 private:
  std::function<void(TSafeFnThread&)> FBody;
};

struct TForeignCall {
  const char* Operation;
  void (*Call)(TSafeFnThread& Other, TThreadMethod Method);
};

class SynchronizeOnAnotherThreadsObject : public testing::TestWithParam<TForeignCall> {};

TEST_P(SynchronizeOnAnotherThreadsObject, RaisesEThreadAndLeavesThatThreadQueueAndGateAlone) {
  const TForeignCall& Case = GetParam();
  int Ran = 0;
  TCall Call{[&] { ++Ran; }};
  std::promise<void> Go;
  std::shared_future<void> GoSeen = Go.get_future().share();
  auto* Owner = new TSafeFnThread([&](TSafeFnThread& Self) {
    if (GoSeen.wait_for(kDeadline) == std::future_status::ready)
      Self.SafeSynchronize(Call.Method());
  });
  std::string Message;
  bool RaisedSomethingElse = false;
  auto* Intruder = new TSafeFnThread([&](TSafeFnThread&) {
    try {
      Case.Call(*Owner, Call.Method());
    } catch (const EThread& E) {
      Message = E.what();
    } catch (...) {
      RaisedSomethingElse = true;
    }
  });
  Owner->Resume();
  Intruder->Resume();
  (void)Intruder->WaitFor();  // services the queue, should the call have been queued after all
  EXPECT_EQ(Message, std::string(Case.Operation) +
                         ": called on a thread object from another thread; a thread may "
                         "synchronize only from its own Execute");
  EXPECT_FALSE(RaisedSomethingElse);
  EXPECT_EQ(Ran, 0) << "the method of a refused call ran";

  // The owner's own call goes through as if nothing had happened.
  Go.set_value();
  const bool Queued = WaitUntilQueued(1, kDeadline);
  if (!Queued) SafeSyncLock->Release();  // the gate was left closed: let the test end
  EXPECT_TRUE(Queued) << "the refused call left the gate closed";
  (void)Owner->WaitFor();
  EXPECT_EQ(Ran, 1);
  EXPECT_FALSE(Owner->FatalException);
  Owner->Free();
  Intruder->Free();
}

INSTANTIATE_TEST_SUITE_P(
    Misuse, SynchronizeOnAnotherThreadsObject,
    testing::Values(TForeignCall{"Synchronize",
                                 [](TSafeFnThread& Other, TThreadMethod Method) {
                                   Other.Synchronize(Method);
                                 }},
                    TForeignCall{"SafeSynchronize",
                                 [](TSafeFnThread& Other, TThreadMethod Method) {
                                   Other.SafeSynchronize(Method);
                                 }}),
    [](const testing::TestParamInfo<TForeignCall>& Info) { return Info.param.Operation; });

TEST(SafeSynchronizeOnTheMainThread, RaisesEThreadAndLeavesTheGateOpen) {
  int Ran = 0;
  TCall Call{[&] { ++Ran; }};
  auto* Never = new TSafeFnThread([](TSafeFnThread&) {});
  std::string Message;
  try {
    Never->SafeSynchronize(Call.Method());
  } catch (const EThread& E) {
    Message = E.what();
  }
  EXPECT_EQ(Message.rfind("SafeSynchronize: called on the main thread; ", 0), 0u) << Message;
  EXPECT_EQ(Ran, 0);
  Never->Free();
  auto GateOpen = std::async(std::launch::async, [] {
    SafeSyncLock->Acquire();
    SafeSyncLock->Release();
  });
  EXPECT_EQ(GateOpen.wait_for(kDeadline), std::future_status::ready) << "the gate was left closed";
}

// Set by the thread below once its Execute runs; Never is never set, so it waits until the
// process ends.
std::atomic<bool> ExecuteRuns{false};
std::atomic<bool> Never{false};

class TWaitingForever : public TThread {
 public:
  TWaitingForever() : TThread(true) {}

 protected:
  void Execute() override {
    ExecuteRuns.store(true);
    ExecuteRuns.notify_all();
    Never.wait(false);
  }
};

void DestroyWhileExecuteRuns() {
  TWaitingForever OnTheStack;
  OnTheStack.Resume();
  ExecuteRuns.wait(false);
}  // destroyed here, under its running Execute

TEST(ThreadMisuseDeathTest, DestroyingAThreadWhoseExecuteRunsSaysSoInOneLineThenAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(DestroyWhileExecuteRuns(),
               "^TThread: a started thread object was destroyed before its Execute had ended "
               "[^\n]*make thread objects with new and end them with Free, or set "
               "FreeOnTerminate\n$");
}

}  // namespace
