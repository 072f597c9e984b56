// CallPendingMethod copies PendingMethod before it opens the gate: a worker that takes the gate
// at once and overwrites PendingMethod does not disturb the call that is starting.
#include <gtest/gtest.h>

#include <chrono>
#include <semaphore>
#include <string>
#include <vector>

#include "platform/threads/TestingHooks.h"
#include "safesync/SafeSyncThread.h"
#include "safesync/SyncQueue.h"

using namespace safesync;

using namespace std::chrono_literals;

namespace {

std::vector<std::string> Ran;
TThreadMethod PendingWhenARan;

class TNamedWorker : public TSafeSyncThread {
 public:
  explicit TNamedWorker(std::string Name) : TSafeSyncThread(true), FName(std::move(Name)) {}
  void Record() {
    if (Ran.empty()) PendingWhenARan = PendingMethod;
    Ran.push_back(FName);
  }
  TThreadMethod Method() { return TThreadMethod::Bind<&TNamedWorker::Record>(this); }

 protected:
  void Execute() override { SafeSynchronize(Method()); }

 private:
  std::string FName;
};

// Hooks on the gate: they tell when the next worker sleeps on the closed gate, and then hold
// the thread that opens it for that worker until the worker has taken the gate, written
// PendingMethod and queued its request: the tightest overwrite there can be.
class THoldAfterRelease : public testing_internal::TGateHooks {
 public:
  std::counting_semaphore<> Asleep{0};
  void WillSleep(TCriticalSection&) override { Asleep.release(); }
  void WokeSleeper(TCriticalSection&) override {
    ASSERT_TRUE(WaitUntilQueued(1, 10s)) << "the next worker never queued";
  }
};

TEST(PendingMethod, IsCopiedBeforeTheGateOpens) {
  THoldAfterRelease Hold;
  const testing_internal::TScopedGateHooks Hooks(*SafeSyncLock, Hold);

  auto* A = new TNamedWorker("A");
  auto* B = new TNamedWorker("B");
  A->Resume();
  ASSERT_TRUE(WaitUntilQueued(1, 10s));
  B->Resume();
  ASSERT_TRUE(Hold.Asleep.try_acquire_for(10s)) << "B never waited for the gate that A holds";

  EXPECT_TRUE(CheckSynchronize());  // A's request: B overwrites PendingMethod as it starts
  EXPECT_EQ(PendingWhenARan, B->Method()) << "B did not overwrite PendingMethod in time";
  EXPECT_EQ(Ran, (std::vector<std::string>{"A"}));
  EXPECT_TRUE(CheckSynchronize());  // B's request
  EXPECT_EQ(Ran, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(PendingMethod, B->Method()) << "PendingMethod keeps the last method";

  (void)A->WaitFor();
  (void)B->WaitFor();
  A->Free();
  B->Free();
}

}  // namespace
