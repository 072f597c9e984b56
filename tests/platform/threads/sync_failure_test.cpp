// Synchronize when memory, the wake-up hook or a pass fails: a worker never leaves Synchronize
// while its request is still queued, a SafeSynchronize whose request never reached the queue
// opens the gate it closed, and a pass that fails after taking its batch still answers every
// request of it and leaves no frame behind in the main thread's picture.
//
// Each test runs in a fresh process (one per test under ctest), where the picture has no
// capacity yet: the first pass with a batch needs memory, which a test then refuses on one thread
// alone. A request needs none to be queued.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <future>
#include <memory>
#include <new>
#include <span>
#include <stdexcept>
#include <vector>

#include "platform/threads/Sanitizers.h"
#include "platform/threads/TestingHooks.h"
#include "safesync/Diagnostics.h"
#include "safesync/Exceptions.h"
#include "safesync/SafeSyncThread.h"
#include "safesync/SyncQueue.h"
#include "safesync/Trace.h"
#include "support/ReplacedNew.h"
#include "support/TestThreads.h"
#include "support/ThreadStates.h"

using namespace safesync;

using namespace std::chrono_literals;

namespace {

thread_local bool RefuseMemory = false;

}  // namespace

// Allocation that fails on demand, on the thread that asks for it only. ThreadSanitizer brings
// its own operator new, which a test cannot replace; there the allocation test is skipped.
[[maybe_unused]] const bool RefusalInstalled = (
    test_support::AllocationHook =
        [](std::size_t) {
          if (RefuseMemory) throw std::bad_alloc();
        },
    true);

namespace {

constexpr auto kDeadline = 10s;

// A safe worker that synchronizes one call, optionally with no memory to queue it in.
class TSafeCaller : public TSafeSyncThread {
 public:
  TSafeCaller(TCall& Call, bool NoMemory)
      : TSafeSyncThread(true), FCall(Call), FNoMemory(NoMemory) {}
  std::exception_ptr Raised;

 protected:
  void Execute() override {
    RefuseMemory = FNoMemory;
    try {
      SafeSynchronize(FCall.Method());
    } catch (...) {
      RefuseMemory = false;
      Raised = std::current_exception();
    }
    RefuseMemory = false;
  }

 private:
  TCall& FCall;
  bool FNoMemory;
};

// Fault: a request that needs memory to be queued (a queue of its own storage, grown on the
// first append). A worker with none was refused with ESyncNotQueued: the queue must keep its
// requests where they are, on their workers' stacks, and need nothing to take one. The safe
// kind and the plain one, each the first request of its process under ctest.
TEST(SyncFailure, AWorkerWithNoMemoryAtAllStillHasItsRequestQueuedAndRun) {
#ifdef DEADLOCK_UNDER_TSAN
  GTEST_SKIP() << "ThreadSanitizer's operator new cannot be replaced to refuse memory";
#endif
  int Ran = 0;
  TCall Call{[&] { ++Ran; }};
  std::exception_ptr PlainRaised;
  auto* Plain = new TFnThread([&](TFnThread& Self) {
    RefuseMemory = true;
    try {
      Self.Synchronize(Call.Method());
    } catch (...) {
      PlainRaised = std::current_exception();
    }
    RefuseMemory = false;
  });
  Plain->Resume();
  (void)Plain->WaitFor();  // services the queue while it waits
  EXPECT_FALSE(PlainRaised) << "the plain request needed memory to be queued";
  EXPECT_EQ(Ran, 1);

  auto* Safe = new TSafeCaller(Call, /*NoMemory=*/true);
  Safe->Resume();
  (void)Safe->WaitFor();
  EXPECT_FALSE(Safe->Raised) << "the safe request needed memory to be queued";
  EXPECT_EQ(Ran, 2);
  EXPECT_TRUE(SyncQueueSnapshot().empty());

  auto* Next = new TSafeCaller(Call, /*NoMemory=*/false);  // and the gate is open for the next
  Next->Resume();
  (void)Next->WaitFor();
  EXPECT_EQ(Ran, 3);
  Plain->Free();
  Safe->Free();
  Next->Free();
}

// Fault: the trace record between closing the gate and queueing raised (no memory for the
// worker's ring, made on its first record once tracing has started after the worker did) and
// left SafeSynchronize with the gate closed: every later safe worker waited at it for ever.
TEST(SyncFailure, ASafeWorkerWhoseTraceRecordFailsAtTheGateOpensItForTheNext) {
#ifdef DEADLOCK_UNDER_TSAN
  GTEST_SKIP() << "ThreadSanitizer's operator new cannot be replaced to refuse memory";
#endif
  int Ran = 0;
  TCall Call{[&] { ++Ran; }};
  SafeSyncLock->Acquire();  // holds the failing worker at the gate until tracing is on
  auto* Failing = new TSafeCaller(Call, /*NoMemory=*/true);
  Failing->Resume();
  const bool AtGate = PollUntil([&] { return Failing->WaitingAtGate(); }, kDeadline);
  StartTracing();  // its next record, once through the gate, makes its ring
  SafeSyncLock->Release();
  ASSERT_TRUE(AtGate);
  (void)Failing->WaitFor();
  StopTracing();
  ASSERT_TRUE(Failing->Raised) << "the worker was given no memory, yet its record was made";
  EXPECT_THROW(std::rethrow_exception(Failing->Raised), std::bad_alloc);

  auto* Next = new TSafeCaller(Call, /*NoMemory=*/false);
  Next->Resume();
  const bool Queued = WaitUntilQueued(1, kDeadline);
  if (!Queued) SafeSyncLock->Release();  // the gate was left closed: let the test end
  EXPECT_TRUE(Queued) << "the failed trace record left the gate closed";
  (void)Next->WaitFor();
  EXPECT_EQ(Ran, 1);
  Failing->Free();
  Next->Free();
}

void RaisingHook() { throw std::runtime_error("no room for a wake-up message"); }

TEST(SyncFailure, AWakeUpHookThatRaisesCostsTheWakeUpNotTheRequest) {
  SetWakeMainThread(&RaisingHook);
  int Ran = 0;
  TCall Call{[&] { ++Ran; }};
  TFnThread* Worker = MakeSynchronizingThread(Call);
  Worker->Resume();
  ASSERT_TRUE(WaitUntilQueued(1, kDeadline));
  (void)Worker->WaitFor();  // services the queue while it waits
  SetWakeMainThread(nullptr);
  EXPECT_EQ(Ran, 1);
  EXPECT_FALSE(Worker->FatalException)
      << "the hook's failure left Synchronize with the request queued";
  Worker->Free();
}

// A worker that synchronizes one call, keeps what its Synchronize raised, and says when it has
// returned, so that a test can wait for the answer with a deadline.
struct TAnsweredWorker {
  std::exception_ptr Raised;
  std::promise<void> Returned;
  TFnThread* Thread = nullptr;

  explicit TAnsweredWorker(TCall& Call) {
    Thread = new TFnThread([this, &Call](TFnThread& Self) {
      try {
        Self.Synchronize(Call.Method());
      } catch (...) {
        Raised = std::current_exception();
      }
      Returned.set_value();
    });
  }
  bool AnsweredInTime() {
    return Returned.get_future().wait_for(kDeadline) == std::future_status::ready;
  }
};

void ExpectAnsweredUnrun(const TAnsweredWorker& Worker) {
  ASSERT_TRUE(Worker.Raised) << "the pass failed, yet the worker was told its method ran";
  EXPECT_THROW(std::rethrow_exception(Worker.Raised), ESyncPassFailed);
  EXPECT_THROW(std::rethrow_exception(Worker.Raised), Exception);
}

TEST(SyncFailure, APassWithNoMemoryAfterTakingItsBatchAnswersEveryRequestOfItUnrun) {
#ifdef DEADLOCK_UNDER_TSAN
  GTEST_SKIP() << "ThreadSanitizer's operator new cannot be replaced to refuse memory";
#endif
  (void)CheckSynchronize();  // an empty pass: from now on a pass takes its batch without allocating
  int Ran = 0;
  TCall Call{[&] { ++Ran; }};
  std::vector<std::unique_ptr<TAnsweredWorker>> Workers;
  for (int I = 0; I < 3; ++I) {
    Workers.push_back(std::make_unique<TAnsweredWorker>(Call));
    Workers.back()->Thread->Resume();
  }
  ASSERT_TRUE(WaitUntilQueued(3, kDeadline));

  bool RaisedBadAlloc = false;
  RefuseMemory = true;  // the picture of the pass has no room for its batch
  try {
    (void)CheckSynchronize();
  } catch (const std::bad_alloc&) {
    RaisedBadAlloc = true;
  }
  RefuseMemory = false;
  EXPECT_TRUE(RaisedBadAlloc) << "the pass needed no memory: the test arranged nothing";
  EXPECT_TRUE(SnapshotMainThread().Frames.empty()) << "the failed pass left its frame";
  for (auto& Worker : Workers) {
    // A worker left unanswered waits for ever: leave it, and its object, to the process's end.
    if (!Worker->AnsweredInTime()) FAIL() << "a request of the failed pass was never answered";
    ExpectAnsweredUnrun(*Worker);
  }
  EXPECT_EQ(Ran, 0);
  for (auto& Worker : Workers) {
    (void)Worker->Thread->WaitFor();
    Worker->Thread->Free();
  }

  TFnThread* Next = MakeSynchronizingThread(Call);  // the queue works as before
  Next->Resume();
  (void)Next->WaitFor();
  EXPECT_EQ(Ran, 1);
  EXPECT_FALSE(Next->FatalException);
  Next->Free();
}

struct TObserverFailure {};
std::atomic<bool> PassesRaise{false};  // main thread only
void RaisingPassObserver(std::span<const TSyncRequest* const>) {
  if (PassesRaise.exchange(false)) throw TObserverFailure();
}

TEST(SyncFailure, APassThatRaisesInsideWaitForLeavesNeitherItsBatchNorAFrameBehind) {
  const testing_internal::TScopedSyncPassObserver Observer(&RaisingPassObserver);  // before threads
  int Ran = 0;
  TCall Call{[&] { ++Ran; }};
  TAnsweredWorker Worker(Call);
  Worker.Thread->Resume();
  ASSERT_TRUE(WaitUntilQueued(1, kDeadline));  // so the pass that raises has it in its batch
  PassesRaise.store(true);
  EXPECT_THROW((void)Worker.Thread->WaitFor(), TObserverFailure);  // the pass inside it raised
  EXPECT_TRUE(SnapshotMainThread().Frames.empty()) << "WaitFor or its pass left a stale frame";
  ASSERT_TRUE(Worker.AnsweredInTime()) << "the request of the failed pass was never answered";
  ExpectAnsweredUnrun(Worker);
  EXPECT_EQ(Ran, 0);
  (void)Worker.Thread->WaitFor();
  Worker.Thread->Free();
}

}  // namespace
