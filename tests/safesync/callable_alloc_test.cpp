// A synchronized lambda costs no allocation: the request refers to the callable where it is, on
// the worker's stack, whatever its size, and a result it returns is built on that stack too.
// Counted with operator new replaced in this program, over one whole round trip (the worker's call
// and the main thread's pass that runs it), after a few round trips have given the queue and the
// pass their capacity.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <new>

#include "platform/threads/Sanitizers.h"
#include "safesync/SafeSyncThread.h"
#include "support/ReplacedNew.h"

using namespace safesync;

namespace {

std::atomic<bool> Counting{false};
std::atomic<long> Allocations{0};

}  // namespace

// ThreadSanitizer brings its own operator new, which a test cannot replace; there the count is
// skipped.
[[maybe_unused]] const bool CountingInstalled = (
    test_support::AllocationHook =
        [](std::size_t) {
          if (Counting.load(std::memory_order_relaxed)) Allocations.fetch_add(1);
        },
    true);

namespace {

constexpr int kWarmUps = 3;

// Synchronizes `Call` a few times, then once more counting every allocation in the process.
template <class TBase>
class TCountingWorker : public TBase {
 public:
  TCountingWorker() : TBase(true) {}
  long Counted = -1;
  int A = 0, B = 0;
  long C = 0, D = 0, E = 0, F = 0;
  std::array<long, 6> Result{};

 protected:
  void Execute() override {
    int& RefA = A;
    int& RefB = B;
    auto TwoReferences = [&RefA, &RefB] { RefB = ++RefA; };
    auto SixWords = [this, &RefA, &RefB, X = C, Y = D, Z = E] {
      RefB = ++RefA + int(X + Y + Z + F);
    };
    static_assert(sizeof(TwoReferences) == 2 * sizeof(void*));
    static_assert(sizeof(SixWords) == 6 * sizeof(void*));
    auto SixWordResult = [&RefA] { return std::array<long, 6>{RefA, 1, 2, 3, 4, 5}; };
    for (int I = 0; I < kWarmUps; ++I) {
      Sync(TwoReferences);
      Sync(SixWords);
      Result = Sync(SixWordResult);
    }
    Allocations = 0;
    Counting = true;
    Sync(TwoReferences);
    Sync(SixWords);
    Result = Sync(SixWordResult);
    Counting = false;
    Counted = Allocations.load();
  }

 private:
  template <class TCallable>
  decltype(auto) Sync(TCallable& Callable) {
    if constexpr (std::is_base_of_v<TSafeSyncThread, TBase>) {
      return this->SafeSynchronize(Callable);
    } else {
      return this->Synchronize(Callable);
    }
  }
};

template <class TWorker>
class SyncAllocations : public testing::Test {};
using TWorkers = testing::Types<TCountingWorker<TThread>, TCountingWorker<TSafeSyncThread>>;
class TWorkerNames {
 public:
  template <class T>
  static std::string GetName(int) {
    return std::is_same_v<T, TCountingWorker<TSafeSyncThread>> ? "SafeSynchronize" : "Synchronize";
  }
};
TYPED_TEST_SUITE(SyncAllocations, TWorkers, TWorkerNames);

TYPED_TEST(SyncAllocations, ALambdaOfTwoReferencesOrSixWordsCostsNone) {
#ifdef DEADLOCK_UNDER_TSAN
  GTEST_SKIP() << "ThreadSanitizer's operator new cannot be replaced to count allocations";
#endif
  auto* Worker = new TypeParam;
  Worker->Resume();
  (void)Worker->WaitFor();  // services the queue: every pass runs on this thread, inside the count
  EXPECT_FALSE(Worker->FatalException);
  EXPECT_EQ(Worker->B, kWarmUps * 2 + 2) << "the lambdas did not all run";
  EXPECT_EQ(Worker->Result, (std::array<long, 6>{Worker->A, 1, 2, 3, 4, 5}))
      << "the last result did not reach the worker";
  EXPECT_EQ(Worker->Counted, 0) << "allocations in one round trip of each lambda";
  Worker->Free();
}

}  // namespace
