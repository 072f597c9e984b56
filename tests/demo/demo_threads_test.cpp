// The demo thread classes as threads: the stack they run on.
#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <cstddef>
#include <mutex>
#include <vector>

#include "demo/DemoThreads.h"
#include "platform/threads/TestingHooks.h"
#include "safesync/SyncQueue.h"

using namespace safesync;

using namespace std::chrono_literals;

namespace {

std::mutex SeenLock;
std::vector<std::size_t> StacksSeen;  // under SeenLock

// Runs on the thread itself, just before its Execute.
void RecordStack(const TThread*, testing_internal::TThreadEvent Event) {
  if (Event != testing_internal::TThreadEvent::Starting) return;
  pthread_attr_t Attr;
  std::size_t Size = 0;
  if (pthread_getattr_np(pthread_self(), &Attr) == 0) {
    pthread_attr_getstacksize(&Attr, &Size);
    pthread_attr_destroy(&Attr);
  }
  std::lock_guard Guard(SeenLock);
  StacksSeen.push_back(Size);
}

// Starts one pair and services the queue until the source has freed its target and itself.
// The target's request is queued before the source starts, so the plain pair cannot freeze.
template <class Target, class Source>
bool RunOnePair() {
  const long FreedBefore = TThread::Counts().Freed;
  auto* ATarget = new Target(true);
  auto* ASource = new Source(ATarget);
  ATarget->Resume();
  if (!WaitUntilQueued(1, 10s)) return false;
  ASource->Resume();
  const auto Deadline = std::chrono::steady_clock::now() + 20s;
  while (TThread::Counts().Freed - FreedBefore < 2) {
    if (std::chrono::steady_clock::now() > Deadline) return false;
    if (!CheckSynchronize()) WaitForSyncEvent(10ms);
  }
  return true;
}

TEST(DemoThreads, AllFourRunOnTheSmallStackTheyAskFor) {
  StacksSeen.clear();
  bool Ended = false;
  {
    const testing_internal::TScopedThreadObserver Observer(&RecordStack);
    Ended = RunOnePair<TTargetThread, TSourceThread>() &&
            RunOnePair<TSafeTargetThread, TSafeSourceThread>();
  }
  ASSERT_TRUE(Ended) << "a pair did not end";
  std::lock_guard Guard(SeenLock);
  ASSERT_EQ(StacksSeen.size(), 4u);
  for (const std::size_t Size : StacksSeen) {
    // The system may round up (a sanitizer's runtime adds room of its own), never down.
    EXPECT_GE(Size, kDemoThreadStackSize);
    EXPECT_LT(Size, 2 * kDemoThreadStackSize);
  }
}

}  // namespace
