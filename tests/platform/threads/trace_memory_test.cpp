// A thread's start and end with no memory left for it, and a trace record while a snapshot
// copies: what runs under the noexcept body of a thread must never end the process, and
// recording must never wait for a copy.
//
// This program replaces the global operator new, so that a test can make every allocation off
// the main thread fail, or hold one thread in one allocation of a given size. A sanitizer's
// runtime brings its own, so there those tests are skipped.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <latch>
#include <new>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

#include "platform/threads/Sanitizers.h"
#include "platform/threads/TestingHooks.h"
#include "safesync/Diagnostics.h"
#include "safesync/MainThread.h"
#include "safesync/Trace.h"
#include "support/ReplacedNew.h"
#include "support/TestThreads.h"

using namespace safesync;

using namespace std::chrono_literals;

namespace {

std::atomic<bool> FailOffMainThread{false};

// One allocation of BlockSize bytes on BlockThread waits at the gate.
std::atomic<std::size_t> BlockSize{0};
std::atomic<std::thread::id> BlockThread{};
std::latch* BlockEntered = nullptr;
std::latch* BlockLeave = nullptr;

[[maybe_unused]] void BeforeAllocating(std::size_t Size) {
  if (FailOffMainThread.load() && !IsMainThread()) throw std::bad_alloc();
  if (Size == BlockSize.load() && std::this_thread::get_id() == BlockThread.load()) {
    BlockSize = 0;
    BlockEntered->count_down();
    BlockLeave->wait();
  }
}

// Not under a sanitizer: there its tests of the hook are skipped, and allocation is left alone.
#if !defined(DEADLOCK_UNDER_TSAN) && !defined(DEADLOCK_UNDER_ASAN)
const bool HookInstalled = (test_support::AllocationHook = &BeforeAllocating, true);
#endif

constexpr const char* kNoHookUnderASanitizer =
    "a sanitizer's runtime has its own operator new, which this test cannot replace";

// Every allocation off the main thread fails while one lives.
struct TNoMemoryOffMain {
  TNoMemoryOffMain() { FailOffMainThread = true; }
  ~TNoMemoryOffMain() { FailOffMainThread = false; }
};

bool IsOutOfMemory(const std::exception_ptr& Exception) {
  try {
    std::rethrow_exception(Exception);
  } catch (const std::bad_alloc&) {
    return true;
  } catch (...) {
    return false;
  }
}

class TraceMemoryTest : public testing::Test {
 protected:
  // The machinery's process-wide state is made on its first use; here a worker with no memory
  // would be the first to use some of it.
  static void SetUpTestSuite() {
    auto* Warm = new TFnThread([](TFnThread&) {});
    Warm->Resume();
    (void)Warm->WaitFor();
    Warm->Free();
  }
  void SetUp() override { ResetTrace(); }
  void TearDown() override {
    StopTracing();
    ResetTrace();
  }
};

// Fault: the ring was made on the worker's first record, from a thread_local whose destructor
// had to be registered then; with no memory that ended the process.
TEST_F(TraceMemoryTest, AWorkerMadeWhileTracingRecordsItsLifeWithNoMemoryOfItsOwn) {
  if (kUnderASanitizer) GTEST_SKIP() << kNoHookUnderASanitizer;
  StartTracing();
  bool Ran = false;
  auto* Worker = new TFnThread([&](TFnThread&) { Ran = true; });
  const TThread* const Identity = Worker;
  {
    const TNoMemoryOffMain NoMemory;
    Worker->Resume();
    (void)Worker->WaitFor();
  }
  EXPECT_TRUE(Ran);
  EXPECT_FALSE(Worker->FatalException);
  Worker->Free();
  const TTraceSnapshot S = TraceSnapshot();
  const TTraceRing* Ring = nullptr;
  for (const TTraceRing& R : S.Rings)
    if (R.Owner == Identity) Ring = &R;
  ASSERT_NE(Ring, nullptr);
  EXPECT_TRUE(Ring->Retired) << "given back as the thread ended, before WaitFor returned";
  ASSERT_EQ(Ring->Records.size(), 2u);
  EXPECT_EQ(Ring->Records.front().Event, TTraceEvent::ThreadStarted);
  EXPECT_EQ(Ring->Records.back().Event, TTraceEvent::ThreadEnded);
}

// What fails as a thread starts or ends is kept as its FatalException, like what Execute
// raises: this all runs under the thread's noexcept body, where an escape ends the process.
enum class TFailure { NoRingForTheWorker, ObserverOnStarting, ObserverOnEnded };

using testing_internal::TThreadEvent;

std::atomic<TThreadEvent> FailingEvent{TThreadEvent::Made};
void FailOn(const TThread*, TThreadEvent Event) {
  if (Event == FailingEvent.load()) throw std::bad_alloc();
}

class ThreadStartAndEndFailure : public TraceMemoryTest,
                                 public testing::WithParamInterface<TFailure> {};

TEST_P(ThreadStartAndEndFailure, IsKeptAsTheThreadsFatalException) {
  if (kUnderASanitizer && GetParam() == TFailure::NoRingForTheWorker)
    GTEST_SKIP() << kNoHookUnderASanitizer;
  bool Ran = false;
  // The observer goes in before the worker is made (no hook may change while threads exist).
  std::optional<testing_internal::TScopedThreadObserver> Observer;
  if (GetParam() != TFailure::NoRingForTheWorker) {
    FailingEvent =
        GetParam() == TFailure::ObserverOnStarting ? TThreadEvent::Starting : TThreadEvent::Ended;
    Observer.emplace(&FailOn);
  }
  auto* Worker = new TFnThread([&](TFnThread&) { Ran = true; });
  // After the making: the worker must make its ring itself.
  if (GetParam() == TFailure::NoRingForTheWorker) StartTracing();
  {
    const TNoMemoryOffMain NoMemory;
    Worker->Resume();
    (void)Worker->WaitFor();
  }
  Observer.reset();
  EXPECT_TRUE(IsOutOfMemory(Worker->FatalException));
  EXPECT_EQ(Ran, GetParam() == TFailure::ObserverOnEnded) << "Execute runs once started well";
  EXPECT_TRUE(Worker->Finished());
  Worker->Free();
}

const char* Name(TFailure Failure) {
  switch (Failure) {
    case TFailure::NoRingForTheWorker:
      return "NoRingForTheWorker";
    case TFailure::ObserverOnStarting:
      return "ObserverOnStarting";
    case TFailure::ObserverOnEnded:
      return "ObserverOnEnded";
  }
  return "?";
}
void PrintTo(TFailure Failure, std::ostream* Out) { *Out << Name(Failure); }

INSTANTIATE_TEST_SUITE_P(Cases, ThreadStartAndEndFailure,
                         testing::Values(TFailure::NoRingForTheWorker, TFailure::ObserverOnStarting,
                                         TFailure::ObserverOnEnded),
                         [](const testing::TestParamInfo<TFailure>& Info) {
                           return std::string(Name(Info.param));
                         });

// Fault: the snapshot copied every ring's records under the registry's lock, which the records
// of a thread's start and free take: the main thread freeing a thread waited on the copy. Here
// the copy is held inside the allocation for the records of a full ring.
TEST_F(TraceMemoryTest, ARecordThatTakesTheRegistryLockDoesNotWaitForASnapshotsCopy) {
  if (kUnderASanitizer) GTEST_SKIP() << kNoHookUnderASanitizer;
  StartTracing();
  std::thread([] {
    for (std::size_t I = 0; I < kWorkerRingEvents; ++I) TraceRecord(TTraceEvent::LoopTurn);
  }).join();
  std::latch Entered(1), Leave(1);
  BlockEntered = &Entered;
  BlockLeave = &Leave;
  std::thread Copier([] {
    BlockThread = std::this_thread::get_id();
    BlockSize = kWorkerRingEvents * sizeof(TTraceRecord);
    (void)TraceSnapshot();
  });
  Entered.wait();  // the copy is under way, and stays so until Leave
  static const int NeverAThread = 0;
  auto Freed = std::async(std::launch::async, [] {
    TraceRecord(TTraceEvent::ThreadFreed, reinterpret_cast<const TThread*>(&NeverAThread));
  });
  const bool Done = Freed.wait_for(10s) == std::future_status::ready;
  Leave.count_down();
  Copier.join();
  Freed.wait();
  EXPECT_TRUE(Done) << "the record waited for the snapshot's copy";
}

// Fault: a ring given back stayed the thread's, so a record after it went into a ring that may
// already be another thread's.
TEST_F(TraceMemoryTest, AThreadRecordsNothingOnceItHasGivenItsRingBack) {
  StartTracing();
  unsigned long Writer = 0;
  std::thread([&] {
    Writer = CurrentThreadId();
    TraceRecord(TTraceEvent::LoopTurn, nullptr, 1);
    TraceThreadEnding();
    TraceRecord(TTraceEvent::LoopTurn, nullptr, 2);
  }).join();
  int Rings = 0;
  for (const TTraceRing& R : TraceSnapshot().Rings) {
    if (R.SystemThreadId != Writer) continue;
    ++Rings;
    EXPECT_TRUE(R.Retired);
    ASSERT_EQ(R.Records.size(), 1u);
    EXPECT_EQ(R.Records[0].A, 1u);
  }
  EXPECT_EQ(Rings, 1);
}

}  // namespace
