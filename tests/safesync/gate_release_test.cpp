// The SafeSynchronize gate is opened once per request, by whoever has it to open: the main thread
// as it starts the request, or the worker itself when its request never started. Which of the two
// it is follows from what happened to the request, never from what its method raised.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <span>
#include <utility>

#include "platform/threads/TestingHooks.h"
#include "safesync/Exceptions.h"
#include "safesync/SafeSyncThread.h"
#include "safesync/SyncQueue.h"
#include "support/ThreadStates.h"

using namespace safesync;

using namespace std::chrono_literals;

namespace {

constexpr auto kDeadline = 10s;

// Counts the waiters that found the gate closed and went to sleep on it.
class TGateSleeps : public testing_internal::TGateHooks {
 public:
  std::atomic<int> Count{0};
  void WillSleep(TCriticalSection&) override { Count.fetch_add(1); }
};

// A safe worker that synchronizes one callable, keeps what its SafeSynchronize raised, and says
// when it has returned, so that the test can wait for that with a deadline.
class TSafeWorker : public TSafeSyncThread {
 public:
  explicit TSafeWorker(std::function<void()> OnMain)
      : TSafeSyncThread(true), FOnMain(std::move(OnMain)) {}
  std::exception_ptr Raised;
  std::promise<void> Returned;

 protected:
  void Execute() override {
    try {
      SafeSynchronize([this] { FOnMain(); });
    } catch (...) {
      Raised = std::current_exception();
    }
    Returned.set_value();
  }

 private:
  std::function<void()> FOnMain;
};

bool ReturnedInTime(TSafeWorker& Worker) {
  return Worker.Returned.get_future().wait_for(kDeadline) == std::future_status::ready;
}

// Waits until the worker `Resumed` has either slept on the closed gate or queued past it as
// request `Queued`; returns whether it slept.
bool SleptAtTheGate(const TGateSleeps& Sleeps, int SleepsBefore, std::size_t Queued) {
  const bool Seen = PollUntil(
      [&] { return Sleeps.Count.load() > SleepsBefore || SyncQueueSnapshot().size() >= Queued; },
      kDeadline);
  return Seen && Sleeps.Count.load() > SleepsBefore;
}

// Fault: the worker took "my request never ran" from the type of what its request raised. A
// method that did run on the main thread, where the gate was opened for it, may itself raise one
// of the "did not run" errors; its worker then opened the gate a second time, while the next
// worker held it with its request queued, and a third worker joined that request in the queue.
template <class TError>
void MethodThatRanRaises() {
  TGateSleeps Sleeps;
  const testing_internal::TScopedGateHooks Hooks(*SafeSyncLock, Sleeps);
  auto* B = new TSafeWorker([] {});
  auto* C = new TSafeWorker([] {});
  auto* A = new TSafeWorker([B] {
    B->Resume();  // the gate is open: B takes it and queues its request
    if (!WaitUntilQueued(1, kDeadline)) ADD_FAILURE() << "B never queued";
    throw TError();
  });
  A->Resume();
  ASSERT_TRUE(WaitUntilQueued(1, kDeadline));
  EXPECT_TRUE(CheckSynchronize());  // A's method: B holds the gate when it raises
  ASSERT_TRUE(ReturnedInTime(*A));
  ASSERT_TRUE(A->Raised);
  EXPECT_THROW(std::rethrow_exception(A->Raised), TError) << "not the method's own error";

  const int SleepsBefore = Sleeps.Count.load();
  C->Resume();
  EXPECT_TRUE(SleptAtTheGate(Sleeps, SleepsBefore, 2))
      << "A opened the gate that B holds: C passed it while B's request stands in the queue";
  EXPECT_EQ(SyncQueueSnapshot().size(), 1u) << "more than one safe request in the queue";

  (void)A->WaitFor();  // its pass runs B's request, which lets C in, then C's
  (void)B->WaitFor();
  (void)C->WaitFor();
  EXPECT_FALSE(B->Raised);
  EXPECT_FALSE(C->Raised);
  A->Free();
  B->Free();
  C->Free();
}

TEST(GateRelease, AMethodThatRanAndRaisesPassFailedLeavesTheNextHoldersGateClosed) {
  MethodThatRanRaises<ESyncPassFailed>();
}

TEST(GateRelease, AMethodThatRanAndRaisesNotQueuedLeavesTheNextHoldersGateClosed) {
  MethodThatRanRaises<ESyncNotQueued>();
}

struct TObserverFailure {};
bool PassRaises = false;  // main thread only
void RaiseOnce(std::span<const TSyncRequest* const>) {
  if (std::exchange(PassRaises, false)) throw TObserverFailure();
}

// The other side: a request whose pass failed before it started still has its gate opened, by
// its worker, or every later safe worker would wait at the gate for ever.
TEST(GateRelease, ARequestWhosePassFailedBeforeItStartedOpensTheGateForTheNext) {
  const testing_internal::TScopedSyncPassObserver Observer(&RaiseOnce);
  TGateSleeps Sleeps;
  const testing_internal::TScopedGateHooks Hooks(*SafeSyncLock, Sleeps);
  int Ran = 0;
  auto* Failed = new TSafeWorker([&] { ++Ran; });
  auto* Next = new TSafeWorker([&] { ++Ran; });
  Failed->Resume();
  ASSERT_TRUE(WaitUntilQueued(1, kDeadline));
  PassRaises = true;
  EXPECT_THROW((void)CheckSynchronize(), TObserverFailure);
  ASSERT_TRUE(ReturnedInTime(*Failed));
  ASSERT_TRUE(Failed->Raised);
  EXPECT_THROW(std::rethrow_exception(Failed->Raised), ESyncPassFailed);

  const int SleepsBefore = Sleeps.Count.load();
  Next->Resume();
  const bool Slept = SleptAtTheGate(Sleeps, SleepsBefore, 1);
  if (Slept) SafeSyncLock->Release();  // the gate was left closed: let the test end
  EXPECT_FALSE(Slept) << "the request that never started left the gate closed";
  (void)Next->WaitFor();
  EXPECT_EQ(Ran, 1);
  Failed->Free();
  Next->Free();
}

}  // namespace
