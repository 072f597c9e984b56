// A synchronized callable's result reaches the worker, for both Synchronize and SafeSynchronize:
// built on the main thread, handed over by a move, never default-made; an exception still comes
// out instead, and the next call goes through.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "safesync/MainThread.h"
#include "safesync/SafeSyncThread.h"

using namespace safesync;

namespace {

// A worker whose Execute runs the given body, with `Sync` for the call under test.
template <class TBase>
class TResultWorker : public TBase {
 public:
  explicit TResultWorker(std::function<void(TResultWorker&)> Body)
      : TBase(true), FBody(std::move(Body)) {}

  template <class TCallable>
  decltype(auto) Sync(TCallable&& Callable) {
    if constexpr (std::is_base_of_v<TSafeSyncThread, TBase>) {
      return this->SafeSynchronize(std::forward<TCallable>(Callable));
    } else {
      return this->Synchronize(std::forward<TCallable>(Callable));
    }
  }

 protected:
  void Execute() override { FBody(*this); }

 private:
  std::function<void(TResultWorker&)> FBody;
};

template <class TWorker>
class SyncResult : public testing::Test {};
using TWorkers = testing::Types<TResultWorker<TThread>, TResultWorker<TSafeSyncThread>>;
class TWorkerNames {
 public:
  template <class T>
  static std::string GetName(int) {
    return std::is_same_v<T, TResultWorker<TSafeSyncThread>> ? "SafeSynchronize" : "Synchronize";
  }
};
TYPED_TEST_SUITE(SyncResult, TWorkers, TWorkerNames);

// Runs `Body` on a fresh worker, the main thread servicing the queue in WaitFor meanwhile.
template <class TWorker>
void RunWorker(std::function<void(TWorker&)> Body) {
  auto* Worker = new TWorker(std::move(Body));
  Worker->Resume();
  EXPECT_EQ(Worker->WaitFor(), 0);
  EXPECT_FALSE(Worker->FatalException) << "the worker's Execute raised";
  Worker->Free();
}

// No default constructor, and it says on which thread it was built.
struct TStamped {
  explicit TStamped(int AValue) : Value(AValue), BuiltOn(std::this_thread::get_id()) {}
  int Value;
  std::thread::id BuiltOn;
};

int Answer() { return 42; }

TYPED_TEST(SyncResult, AValueMadeOnTheMainThreadReachesTheWorker) {
  std::vector<int> Model{1, 2, 3};  // main thread's
  std::size_t Size = 0;
  int FromFunction = 0;
  std::string Text;
  TStamped Stamped(0);
  RunWorker<TypeParam>([&](TypeParam& Self) {
    Size = Self.Sync([&] { return Model.size(); });
    FromFunction = Self.Sync(Answer);
    Text = Self.Sync([]() -> const std::string { return std::string(100, 'x'); });
    Stamped = Self.Sync([] { return TStamped(7); });
  });
  EXPECT_EQ(Size, 3u);
  EXPECT_EQ(FromFunction, 42);
  EXPECT_EQ(Text, std::string(100, 'x'));
  EXPECT_EQ(Stamped.Value, 7);
  EXPECT_EQ(Stamped.BuiltOn, MainThreadID()) << "the result was not made by the call it reports";
}

TYPED_TEST(SyncResult, AMoveOnlyResultIsHandedOverNotCopied) {
  const int* MadeAt = nullptr;
  std::unique_ptr<int> Got;
  RunWorker<TypeParam>([&](TypeParam& Self) {
    Got = Self.Sync([&] {
      auto Made = std::make_unique<int>(5);
      MadeAt = Made.get();
      return Made;
    });
  });
  ASSERT_NE(Got, nullptr);
  EXPECT_EQ(Got.get(), MadeAt);
  EXPECT_EQ(*Got, 5);
}

TYPED_TEST(SyncResult, ACallableThatRaisesReturnsNothingAndTheNextCallGoesThrough) {
  bool Caught = false;
  int Next = 0;
  RunWorker<TypeParam>([&](TypeParam& Self) {
    try {
      const int Never = Self.Sync([]() -> int { throw std::runtime_error("no size"); });
      ADD_FAILURE() << "returned " << Never << " from a callable that raised";
    } catch (const std::runtime_error& E) {
      Caught = std::string(E.what()) == "no size";
    }
    Next = Self.Sync([] { return 9; });
  });
  EXPECT_TRUE(Caught);
  EXPECT_EQ(Next, 9);
}

}  // namespace
