// Synchronize when memory or the wake-up hook fails: a worker never leaves Synchronize while its
// request is still queued, and a SafeSynchronize whose request never reached the queue opens the
// gate it closed.
//
// The allocation test comes first on purpose: in a fresh process the queue has no capacity yet,
// so the worker's append needs memory, which the test then refuses on that thread alone.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <new>
#include <stdexcept>

#include "platform/threads/Exceptions.h"
#include "platform/threads/Sanitizers.h"
#include "platform/threads/SyncQueue.h"
#include "safesync/SafeSyncThread.h"
#include "support/TestThreads.h"

using namespace std::chrono_literals;

namespace {

thread_local bool RefuseMemory = false;

}  // namespace

// Allocation that fails on demand, on the thread that asks for it only. ThreadSanitizer brings
// its own operator new, which a test cannot replace; there the allocation test is skipped.
#ifndef DEADLOCK_UNDER_TSAN
#if defined(__GNUC__) && !defined(__clang__)
// GCC takes the malloc inside a replaced operator new for a mismatch with the free inside the
// replaced operator delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void* operator new(std::size_t Size) {
  if (RefuseMemory) throw std::bad_alloc();
  if (void* P = std::malloc(Size == 0 ? 1 : Size)) return P;
  throw std::bad_alloc();
}
void operator delete(void* P) noexcept { std::free(P); }
void operator delete(void* P, std::size_t) noexcept { std::free(P); }
#endif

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

TEST(SyncFailure, ASafeRequestThatCannotBeQueuedOpensTheGateForTheNext) {
#ifdef DEADLOCK_UNDER_TSAN
  GTEST_SKIP() << "ThreadSanitizer's operator new cannot be replaced to refuse memory";
#endif
  int Ran = 0;
  TCall Call{[&] { ++Ran; }};
  auto* Failing = new TSafeCaller(Call, /*NoMemory=*/true);
  Failing->Resume();
  Failing->WaitFor();  // it never reached the queue, so it needs no servicing
  ASSERT_TRUE(Failing->Raised) << "the worker was given no memory, yet its request was queued";
  EXPECT_THROW(std::rethrow_exception(Failing->Raised), ESyncNotQueued);
  EXPECT_TRUE(SyncQueueSnapshot().empty());

  auto* Next = new TSafeCaller(Call, /*NoMemory=*/false);
  Next->Resume();
  const bool Queued = WaitUntilQueued(1, kDeadline);
  if (!Queued) SafeSyncLock->Release();  // the gate was left closed: let the test end
  EXPECT_TRUE(Queued) << "the failed request left the gate closed";
  Next->WaitFor();
  EXPECT_EQ(Ran, 1);
  EXPECT_FALSE(Next->Raised);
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
  Worker->WaitFor();  // services the queue while it waits
  SetWakeMainThread(nullptr);
  EXPECT_EQ(Ran, 1);
  EXPECT_FALSE(Worker->FatalException)
      << "the hook's failure left Synchronize with the request queued";
  Worker->Free();
}

}  // namespace
