// Synchronize and SafeSynchronize with a callable instead of a TThreadMethod, and TThreadMethod
// bound to const and noexcept members. Each callable case runs for both calls: what holds for a
// lambda must hold whichever way it crosses to the main thread.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "safesync/MainThread.h"
#include "safesync/SafeSyncThread.h"
#include "safesync/SyncQueue.h"

using namespace safesync;

using namespace std::chrono_literals;

namespace {

constexpr auto kDeadline = 10s;

// A worker whose Execute runs the given body, with `Sync` for the call under test.
template <class TBase>
class TLambdaWorker : public TBase {
 public:
  explicit TLambdaWorker(std::function<void(TLambdaWorker&)> Body)
      : TBase(true), FBody(std::move(Body)) {}

  template <class TCallable>
  void Sync(TCallable&& Callable) {
    if constexpr (std::is_base_of_v<TSafeSyncThread, TBase>) {
      this->SafeSynchronize(std::forward<TCallable>(Callable));
    } else {
      this->Synchronize(std::forward<TCallable>(Callable));
    }
  }

 protected:
  void Execute() override { FBody(*this); }

 private:
  std::function<void(TLambdaWorker&)> FBody;
};

using TPlainWorker = TLambdaWorker<TThread>;
using TSafeWorker = TLambdaWorker<TSafeSyncThread>;

template <class TWorker>
class CallableSync : public testing::Test {};
using TWorkers = testing::Types<TPlainWorker, TSafeWorker>;
class TWorkerNames {
 public:
  template <class T>
  static std::string GetName(int) {
    return std::is_same_v<T, TSafeWorker> ? "SafeSynchronize" : "Synchronize";
  }
};
TYPED_TEST_SUITE(CallableSync, TWorkers, TWorkerNames);

// Runs `Body` on a fresh worker, the main thread servicing the queue in WaitFor meanwhile.
template <class TWorker>
void RunWorker(std::function<void(TWorker&)> Body) {
  auto* Worker = new TWorker(std::move(Body));
  Worker->Resume();
  EXPECT_EQ(Worker->WaitFor(), 0);
  EXPECT_FALSE(Worker->FatalException) << "the worker's Execute raised";
  Worker->Free();
}

TYPED_TEST(CallableSync, ALambdaRunsOnTheMainThreadOnItsCaptures) {
  int Steps = 0;
  std::thread::id RanOn;
  int SeenByWorker = -1;
  RunWorker<TypeParam>([&](TypeParam& Self) {
    int Local = 41;  // on the worker's stack, captured by reference
    Self.Sync([&] {
      RanOn = std::this_thread::get_id();
      Steps = ++Local;
    });
    SeenByWorker = Local;
  });
  EXPECT_EQ(RanOn, MainThreadID());
  EXPECT_EQ(Steps, 42);
  EXPECT_EQ(SeenByWorker, 42) << "the worker did not see what the main thread wrote";
}

// Remembers where each one was built, so a test can tell the very object from a copy.
struct TMarkedError {
  static inline const void* LastBuilt = nullptr;
  TMarkedError() { LastBuilt = this; }
  TMarkedError(const TMarkedError&) { LastBuilt = nullptr; }  // a copy: lost
};

TYPED_TEST(CallableSync, ALambdasExceptionReachesTheWorkerAsTheSameObject) {
  const void* Caught = nullptr;
  const void* Thrown = nullptr;
  bool RanAfter = false;
  RunWorker<TypeParam>([&](TypeParam& Self) {
    try {
      Self.Sync([] { throw TMarkedError(); });
    } catch (const TMarkedError& E) {
      Caught = &E;
      Thrown = TMarkedError::LastBuilt;
    }
    Self.Sync([&] { RanAfter = true; });  // and the next call goes through (the gate is open)
  });
  ASSERT_NE(Caught, nullptr) << "the worker did not get the exception";
  EXPECT_EQ(Caught, Thrown);
  EXPECT_TRUE(RanAfter);
}

void Tick(int& Count) { ++Count; }
int Ticks = 0;
void TickGlobal() { Tick(Ticks); }

// Anything callable with no arguments: a mutable lambda, a const one, a function object held by
// the worker, a plain function and a pointer to one.
TYPED_TEST(CallableSync, AnyCallableWithNoArgumentsRuns) {
  Ticks = 0;
  int Count = 0;
  RunWorker<TypeParam>([&](TypeParam& Self) {
    Self.Sync([&Count, Own = 0]() mutable { Count += ++Own; });
    const auto Const = [&Count] { ++Count; };
    Self.Sync(Const);
    std::function<void()> Held = [&Count] { ++Count; };
    Self.Sync(Held);
    Self.Sync(std::bind(&Tick, std::ref(Count)));
    Self.Sync(TickGlobal);
    Self.Sync(&TickGlobal);
  });
  EXPECT_EQ(Count, 4);
  EXPECT_EQ(Ticks, 2);
}

// The plain queue keeps requests in order of arrival whatever they carry: a lambda request
// queued between two TThreadMethod requests runs between them, in one pass.
struct TRecorder {
  std::vector<int>* Ran;
  int Id;
  void Record() { Ran->push_back(Id); }
};

TEST(CallableSyncOrder, LambdasAndMethodsRunInTheOrderTheyArrived) {
  std::vector<int> Ran;
  TRecorder First{&Ran, 1}, Third{&Ran, 3};
  std::vector<TPlainWorker*> Workers;
  Workers.push_back(new TPlainWorker(
      [&](TPlainWorker& Self) { Self.Sync(TThreadMethod::Bind<&TRecorder::Record>(&First)); }));
  Workers.push_back(
      new TPlainWorker([&](TPlainWorker& Self) { Self.Sync([&] { Ran.push_back(2); }); }));
  Workers.push_back(new TPlainWorker(
      [&](TPlainWorker& Self) { Self.Sync(TThreadMethod::Bind<&TRecorder::Record>(&Third)); }));
  for (std::size_t I = 0; I < Workers.size(); ++I) {
    Workers[I]->Resume();
    ASSERT_TRUE(WaitUntilQueued(I + 1, kDeadline));  // arrive in this order
  }
  EXPECT_TRUE(CheckSynchronize());
  EXPECT_EQ(Ran, (std::vector<int>{1, 2, 3}));
  for (TPlainWorker* Worker : Workers) Worker->Free();
}

// Bind takes every kind of parameterless void member function; a const one on a const object.
struct TMembers {
  std::vector<std::string>* Ran;
  void Plain() { Ran->push_back("plain"); }
  void Const() const { Ran->push_back("const"); }
  void NoThrow() noexcept { Ran->push_back("noexcept"); }
  void ConstNoThrow() const noexcept { Ran->push_back("const noexcept"); }
};

TEST(ThreadMethodBind, TakesConstAndNoexceptMembers) {
  std::vector<std::string> Ran;
  TMembers Object{&Ran};
  const TMembers& Const = Object;
  const TThreadMethod Methods[] = {
      TThreadMethod::Bind<&TMembers::Plain>(&Object),
      TThreadMethod::Bind<&TMembers::Const>(&Const),
      TThreadMethod::Bind<&TMembers::NoThrow>(&Object),
      TThreadMethod::Bind<&TMembers::ConstNoThrow>(&Const),
  };
  for (const TThreadMethod& Method : Methods) {
    EXPECT_EQ(Method.Data, &Object);
    Method();
  }
  EXPECT_EQ(Ran, (std::vector<std::string>{"plain", "const", "noexcept", "const noexcept"}));
  EXPECT_NE(Methods[0], Methods[1]) << "two members of one object compare equal";
}

}  // namespace
