// TThreadPtr and Start: the handle frees its thread the way Free does, whether the thread has
// ended, still runs (the handle waits for it, on the main thread running its requests
// meanwhile), or never ran; and it refuses a thread that would free itself.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "safesync/Exceptions.h"
#include "safesync/MainThread.h"
#include "safesync/OwnedThread.h"
#include "safesync/SafeSyncThread.h"

using namespace safesync;
using namespace std::chrono_literals;

namespace {

constexpr auto kDeadline = 10s;

// Opens once; waits for it are bounded and say whether it opened.
class TLatch {
 public:
  void Open() {
    const std::lock_guard Hold(FLock);
    FOpen = true;
    FOpened.notify_all();
  }
  bool Wait() {
    std::unique_lock Hold(FLock);
    return FOpened.wait_for(Hold, kDeadline, [this] { return FOpen; });
  }

 private:
  std::mutex FLock;
  std::condition_variable FOpened;
  bool FOpen = false;
};

// Waits, bounded, until `Done` holds; whether it did.
bool Eventually(const std::function<bool()>& Done) {
  const auto Until = std::chrono::steady_clock::now() + kDeadline;
  while (!Done()) {
    if (std::chrono::steady_clock::now() > Until) return false;
    std::this_thread::yield();
  }
  return true;
}

// A worker that runs the given body and records, as it is destroyed, that it was freed.
class TWorker : public TSafeSyncThread {
 public:
  TWorker(std::function<void(TWorker&)> Body, bool* Freed)
      : TSafeSyncThread(true), FBody(std::move(Body)), FFreed(Freed) {}
  using TSafeSyncThread::SafeSynchronize;

 protected:
  ~TWorker() override { *FFreed = true; }
  void Execute() override { FBody(*this); }

 private:
  std::function<void(TWorker&)> FBody;
  bool* FFreed;
};

TEST(OwnedThread, TheHandleFreesAThreadThatHasEnded) {
  bool Freed = false;
  const long Before = TThread::Counts().Freed;
  {
    auto Worker = Start<TWorker>([](TWorker& Self) { Self.ReturnValue = 3; }, &Freed);
    EXPECT_EQ(Worker->WaitFor(), 3);
    EXPECT_FALSE(Freed);
  }
  EXPECT_TRUE(Freed);
  EXPECT_EQ(TThread::Counts().Freed - Before, 1);
}

// Destroyed on another thread while the worker runs and ignores Terminated: the destruction
// returns only after the worker's Execute has. The handle goes only once Execute has begun (a
// thread terminated before it starts runs no Execute at all), and the latch the worker then
// waits on opens only once the handle has set Terminated, that is once its destruction has begun.
TEST(OwnedThread, TheHandleWaitsForAThreadThatStillRuns) {
  bool Freed = false;
  TLatch Running;
  TLatch Release;
  std::atomic<bool> Ended{false};
  auto Worker = Start<TWorker>(
      [&](TWorker&) {
        Running.Open();
        EXPECT_TRUE(Release.Wait());
        Ended = true;
      },
      &Freed);
  TWorker* const Raw = Worker.get();
  bool EndedWhenFreed = false;
  std::thread Owner([&, Handle = std::move(Worker)]() mutable {
    EXPECT_TRUE(Running.Wait());
    Handle.reset();
    EndedWhenFreed = Ended.load();
  });
  EXPECT_TRUE(Eventually([Raw] { return Raw->Terminated.load(); }))
      << "the handle's destruction did not set Terminated";
  Release.Open();
  Owner.join();
  EXPECT_TRUE(EndedWhenFreed) << "the handle freed the thread before its Execute had returned";
  EXPECT_TRUE(Freed);
}

// On the main thread the handle's wait runs the worker's requests: one that the worker makes
// after it has been told to stop, as the example's worker does, is run and the worker ends.
TEST(OwnedThread, OnTheMainThreadTheHandleRunsTheRequestsOfTheThreadItWaitsFor) {
  bool Freed = false;
  TLatch Running;
  std::thread::id LastRanOn;
  {
    auto Worker = Start<TWorker>(
        [&](TWorker& Self) {
          Running.Open();
          while (!Self.Terminated) std::this_thread::yield();
          Self.SafeSynchronize([&] { LastRanOn = std::this_thread::get_id(); });
        },
        &Freed);
    ASSERT_TRUE(Running.Wait());
  }
  EXPECT_EQ(LastRanOn, MainThreadID());
  EXPECT_TRUE(Freed);
}

// The classic ways stay open: an object made with new and adopted unstarted is freed without
// running Execute, and one released from its handle is freed with Free.
TEST(OwnedThread, AdoptedAndReleasedThreadsAreFreedTheClassicWay) {
  bool AdoptedFreed = false, ReleasedFreed = false;
  bool AdoptedRan = false;
  {
    TThreadPtr<TWorker> Adopted(new TWorker([&](TWorker&) { AdoptedRan = true; }, &AdoptedFreed));
  }
  EXPECT_TRUE(AdoptedFreed);
  EXPECT_FALSE(AdoptedRan) << "a thread never resumed ran its Execute";

  TWorker* Released = Start<TWorker>([](TWorker&) {}, &ReleasedFreed).release();
  EXPECT_FALSE(ReleasedFreed);
  EXPECT_EQ(Released->WaitFor(), 0);
  Released->Free();
  EXPECT_TRUE(ReleasedFreed);
}

// A thread that frees itself cannot be owned: Start raises before it resumes the thread, and
// the object is freed, its Execute never run.
class TSelfFreeing : public TThread {
 public:
  explicit TSelfFreeing(bool* Ran) : TThread(true), FRan(Ran) { FreeOnTerminate = true; }

 protected:
  void Execute() override { *FRan = true; }

 private:
  bool* FRan;
};

TEST(OwnedThread, StartRefusesAThreadThatFreesItself) {
  bool Ran = false;
  const TThread::TCounts Before = TThread::Counts();
  EXPECT_THROW((void)Start<TSelfFreeing>(&Ran), EThread);
  const TThread::TCounts After = TThread::Counts();
  EXPECT_EQ(After.Created - Before.Created, 1);
  EXPECT_EQ(After.Freed - Before.Freed, 1);
  EXPECT_FALSE(Ran);
}

}  // namespace
