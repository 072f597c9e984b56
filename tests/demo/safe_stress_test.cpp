// Safe pairs under stress: many pairs, several clicks in a row. Every thread ends, every target
// is freed exactly once, and never more than one TSafeSyncThread request stands in the queue.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <set>

#include "demo/DemoThreads.h"
#include "platform/threads/TestingHooks.h"
#include "safesync/SyncQueue.h"

using namespace safesync;

using namespace std::chrono_literals;

namespace {

std::mutex FreedLock;
std::set<const void*> LiveObjects;  // under FreedLock: made and not yet freed
std::atomic<int> DoubleFrees{0};
std::atomic<int> TargetsFreed{0};
std::atomic<int> SourcesFreed{0};
std::atomic<std::size_t> MostSafeQueued{0};

void RecordMade(const void* Object) {
  std::lock_guard Guard(FreedLock);
  LiveObjects.insert(Object);
}

void RecordFree(const void* Object, std::atomic<int>& Count) {
  std::lock_guard Guard(FreedLock);
  if (LiveObjects.erase(Object) == 0) ++DoubleFrees;
  ++Count;
}

// The demo classes, counted as they are freed.
class TCountedTarget : public TSafeTargetThread {
 public:
  TCountedTarget() : TSafeTargetThread(true) { RecordMade(this); }
  ~TCountedTarget() override { RecordFree(this, TargetsFreed); }
};

class TCountedSource : public TSafeSourceThread {
 public:
  explicit TCountedSource(TSafeTargetThread* Target) : TSafeSourceThread(Target) {
    RecordMade(this);
  }
  ~TCountedSource() override { RecordFree(this, SourcesFreed); }
};

void WatchQueue(std::span<const TSyncRequest* const> Queue) {
  std::size_t Safe = 0;
  for (const TSyncRequest* Request : Queue)
    if (dynamic_cast<const TSafeSyncThread*>(Request->Thread) != nullptr) ++Safe;
  std::size_t Most = MostSafeQueued.load();
  while (Safe > Most && !MostSafeQueued.compare_exchange_weak(Most, Safe)) {
  }
}

// What a click does: target then source, both suspended; resume the target, then the source.
void Click(int Pairs) {
  for (int I = 0; I < Pairs; ++I) {
    auto* Target = new TCountedTarget;
    auto* Source = new TCountedSource(Target);
    Target->Resume();
    Source->Resume();
  }
}

// Services the queue the way the idle loop does, until `Done` or the deadline.
template <class Pred>
bool ServiceUntil(Pred Done, std::chrono::seconds Deadline) {
  const auto End = std::chrono::steady_clock::now() + Deadline;
  while (!Done()) {
    if (std::chrono::steady_clock::now() > End) return false;
    if (!CheckSynchronize()) WaitForSyncEvent(10ms);
  }
  return true;
}

struct TLoad {
  int Pairs;
  int Clicks;
};

void PrintTo(const TLoad& L, std::ostream* Os) {
  *Os << L.Pairs << " pairs x " << L.Clicks << " clicks";
}

class SafePairsUnderStress : public testing::TestWithParam<TLoad> {
 protected:
  // Once for the suite, before its first thread: a source frees itself, so between two loads
  // the last one may still be on its way out.
  static void SetUpTestSuite() { Watch.emplace(&WatchQueue); }
  static void TearDownTestSuite() { Watch.reset(); }
  void SetUp() override {
    LiveObjects.clear();
    DoubleFrees = TargetsFreed = SourcesFreed = 0;
    MostSafeQueued = 0;
  }
  static inline std::optional<testing_internal::TScopedSyncQueueObserver> Watch;
};

TEST_P(SafePairsUnderStress, EveryPairEndsAndOneSafeRequestAtMostIsQueued) {
  const auto [Pairs, Clicks] = GetParam();
  const long EndedBefore = TThread::Counts().Ended;
  for (int C = 0; C < Clicks; ++C) {
    Click(Pairs);
    // The next click comes after one turn of the loop, with pairs running.
    (void)CheckSynchronize();
  }
  const int Total = Pairs * Clicks;
  ASSERT_TRUE(ServiceUntil([&] { return SourcesFreed == Total && TargetsFreed == Total; }, 120s))
      << SourcesFreed << " sources and " << TargetsFreed << " targets of " << Total << " freed";
  EXPECT_EQ(DoubleFrees, 0);
  EXPECT_TRUE(LiveObjects.empty());
  EXPECT_LE(MostSafeQueued.load(), 1u);
  EXPECT_EQ(MostSafeQueued.load(), 1u) << "the observer saw no request at all";
  // Every system thread has signalled its end, not only been freed.
  EXPECT_TRUE(
      ServiceUntil([&] { return TThread::Counts().Ended - EndedBefore == 2L * Total; }, 10s));
}

INSTANTIATE_TEST_SUITE_P(Loads, SafePairsUnderStress,
                         testing::Values(TLoad{10, 1}, TLoad{100, 5}, TLoad{400, 2}),
                         [](const auto& Info) {
                           return std::to_string(Info.param.Pairs) + "pairs_" +
                                  std::to_string(Info.param.Clicks) + "clicks";
                         });

}  // namespace
