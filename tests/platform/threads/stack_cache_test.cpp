// The thread layer's own stacks: reused only once their thread is gone, guarded, and bounded.
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <latch>
#include <memory>
#include <thread>
#include <vector>

#include "platform/threads/Sanitizers.h"
#include "platform/threads/StackCache.h"
#include "safesync/MainThread.h"
#include "safesync/Thread.h"
#include "support/ThreadStates.h"

using namespace safesync;

namespace {

constexpr std::size_t kSmallStack = 64 * 1024;

struct TStackRange {
  char* Low = nullptr;
  std::size_t Bytes = 0;
};

// Low is the lowest address of the calling thread's stack, so Low - 1 lies just below it. If the
// query fails, Low stays null and Bytes zero.
TStackRange OwnStack() {
  TStackRange Range;
  pthread_attr_t Attr;
  if (pthread_getattr_np(pthread_self(), &Attr) != 0) return Range;
  void* Low = nullptr;
  pthread_attr_getstack(&Attr, &Low, &Range.Bytes);
  pthread_attr_destroy(&Attr);
  Range.Low = static_cast<char*>(Low);
  return Range;
}

// Records the stack it runs on; then runs `Then` (nothing by default).
class TStackProbe : public TThread {
 public:
  explicit TStackProbe(std::size_t StackSize, std::function<void()> Then = {})
      : TThread(true, StackSize), FThen(std::move(Then)) {}
  // Written on the probe's own thread, so read it only after WaitFor and before Free.
  TStackRange Seen;

 protected:
  void Execute() override {
    Seen = OwnStack();
    if (FThen) FThen();
  }

 private:
  std::function<void()> FThen;
};

TStackRange RunToEndAndFree(std::size_t StackSize) {
  auto* Probe = new TStackProbe(StackSize);
  Probe->Resume();
  (void)Probe->WaitFor();
  const TStackRange Seen = Probe->Seen;
  Probe->Free();
  return Seen;
}

TEST(ThreadStack, AJoinedThreadsStackGoesToTheNextThreadOfItsSizeAndNoNewOneIsMapped) {
  const TStackRange First = RunToEndAndFree(kSmallStack);
  ASSERT_NE(First.Low, nullptr);
  const long MappedBefore = sync_internal::StackCounts().Mapped;
  for (int I = 0; I < 50; ++I) {
    const TStackRange Next = RunToEndAndFree(kSmallStack);
    EXPECT_EQ(Next.Low, First.Low) << "round " << I;
  }
  EXPECT_EQ(sync_internal::StackCounts().Mapped, MappedBefore);
}

TEST(ThreadStack, AStackIsNotHandedOutWhileItsThreadRuns) {
  std::latch Release(1);
  auto* Running = new TStackProbe(kSmallStack, [&] { Release.wait(); });
  Running->Resume();
  const TStackRange Other = RunToEndAndFree(kSmallStack);
  Release.count_down();
  (void)Running->WaitFor();
  const TStackRange Held = Running->Seen;
  Running->Free();
  EXPECT_TRUE(Other.Low + Other.Bytes <= Held.Low || Held.Low + Held.Bytes <= Other.Low)
      << "two running threads shared a stack";
}

TEST(ThreadStack, AThreadThatFreesItselfIsJoinedOnceEndedAndItsStackReused) {
  auto* Self = new TStackProbe(kSmallStack);
  Self->FreeOnTerminate = true;
  Self->Resume();
  // Bounded polls: nothing tells when a self-freeing thread's last instructions are done.
  ASSERT_TRUE(
      PollUntil([] { return sync_internal::StackCounts().Waiting == 1; }, std::chrono::seconds(20)))
      << "a self-freeing thread on a stack of the layer's own was detached, not left for a join";
  ASSERT_TRUE(PollUntil(
      [] {
        RunToEndAndFree(kSmallStack);  // each creation and join looks for ended threads
        return sync_internal::StackCounts().Waiting == 0;
      },
      std::chrono::seconds(20)))
      << "the self-freed thread was never joined";
}

// A system thread on a stack of the cache's own that runs until Go is set, as a thread that
// freed itself does until its last instruction; left for the cache to join, as such a thread is.
std::atomic<bool> Go{false};
void* WaitForGo(void*) {
  while (!Go.load()) Go.wait(false);
  return nullptr;
}

struct TLeftThread {
  pthread_t Thread;
  sync_internal::TStack Stack;
};

bool MakeHeldThread(TLeftThread& Made) {
  if (sync_internal::TakeStack(kSmallStack, Made.Stack) != 0) return false;
  pthread_attr_t Attr;
  pthread_attr_init(&Attr);
  pthread_attr_setstack(&Attr, Made.Stack.Base, Made.Stack.Bytes);
  const int Error = pthread_create(&Made.Thread, &Attr, &WaitForGo, nullptr);
  pthread_attr_destroy(&Attr);
  if (Error != 0) sync_internal::GiveBackStack(Made.Stack);
  return Error == 0;
}

// Fault: when as many threads as it keeps wait to be joined, LeaveForJoin joined the oldest with
// the cache's lock held, and every stack taken or given back meanwhile (every thread made on one)
// waited until that thread had ended.
TEST(ThreadStack, JoiningTheOldestOfAFullListOfLeftThreadsHoldsUpNoOtherStack) {
  Go = false;
  struct TLetGo {  // however the test ends: the held threads end, and can be joined at exit
    ~TLetGo() {
      Go = true;
      Go.notify_all();
    }
  } LetGo;
  while (sync_internal::StackCounts().Waiting < static_cast<long>(sync_internal::kMaxLeftThreads)) {
    TLeftThread Held;
    ASSERT_TRUE(MakeHeldThread(Held)) << "no room for the test's threads";
    sync_internal::LeaveForJoin(Held.Thread, Held.Stack);
  }
  TLeftThread OneMore;
  ASSERT_TRUE(MakeHeldThread(OneMore));
  std::atomic<unsigned long> JoinerTid{0};
  std::thread Joiner([&] {  // joins the oldest, which runs until Go
    JoinerTid = CurrentThreadId();
    sync_internal::LeaveForJoin(OneMore.Thread, OneMore.Stack);
  });
  const bool Joining =
      PollUntil([&] { return JoinerTid != 0 && IsAsleep(JoinerTid); }, std::chrono::seconds(10));

  auto Taken = std::make_shared<std::promise<void>>();  // the thread's own, should it stick
  std::future<void> TakenInTime = Taken->get_future();
  std::thread([Taken] {
    sync_internal::TStack Stack;
    if (sync_internal::TakeStack(kSmallStack, Stack) == 0) sync_internal::GiveBackStack(Stack);
    Taken->set_value();
  }).detach();
  const bool NotHeldUp =
      TakenInTime.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  Go = true;
  Go.notify_all();
  Joiner.join();
  EXPECT_TRUE(Joining) << "the joiner never waited for the oldest left thread";
  EXPECT_TRUE(NotHeldUp) << "a stack could not be taken while the oldest left thread was joined";
  EXPECT_EQ(TakenInTime.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

TEST(ThreadStack, TheGuardPageBelowAStackFaults) {
  if (kUnderASanitizer) GTEST_SKIP() << "a sanitizer reports the fault itself";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto* Probe = new TStackProbe(kSmallStack, [] {
          volatile char* Below = OwnStack().Low - 1;
          *Below = 1;
        });
        Probe->Resume();
        (void)Probe->WaitFor();
        std::fprintf(stderr, "the guard page took a write\n");
        std::_Exit(0);
      },
      testing::KilledBySignal(SIGSEGV), "");
}

// The second field of statm is resident pages; with 4096-byte pages, 500 of them give 2000 kB.
long ResidentKb() {
  std::ifstream Statm("/proc/self/statm");
  long Pages = 0, Resident = 0;
  Statm >> Pages >> Resident;
  return Resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// A burst of stacks out at once, all taken, then all given back: what a click of that many
// threads does to the cache. Returns how many new stacks it had to map.
long Burst(std::size_t Count) {
  const long MappedBefore = sync_internal::StackCounts().Mapped;
  std::vector<sync_internal::TStack> Out(Count);
  for (sync_internal::TStack& Stack : Out) {
    if (sync_internal::TakeStack(kSmallStack, Stack) != 0) ADD_FAILURE() << "no stack";
  }
  for (const sync_internal::TStack& Stack : Out) {
    if (Stack.Base != nullptr) sync_internal::GiveBackStack(Stack);
  }
  return sync_internal::StackCounts().Mapped - MappedBefore;
}

// Beyond what a fixed bound kept (3,072 stacks of 64 KiB): a click of 2,000 pairs has 4,000
// threads out at once, and the next click of its size must map none of them again.
constexpr std::size_t kBigBurst = 4000;

// Fault: a cache that keeps a fixed number of stacks, fewer than a click of the size just seen
// needs; every click beyond it maps the rest again.
TEST(ThreadStack, ABurstOfTheSizeJustSeenMapsNoStack) {
  Burst(kBigBurst);
  EXPECT_EQ(Burst(kBigBurst), 0) << "stacks mapped again by a second burst of the same size";
  EXPECT_EQ(sync_internal::StackCounts().Kept, static_cast<long>(kBigBurst));
}

// Fault: a cache that keeps whatever the biggest burst ever needed; after bursts that shrank it
// holds the memory of one long gone.
TEST(ThreadStack, ABurstSmallerThanTheOneBeforeGivesBackWhatItDoesNotNeed) {
  constexpr std::size_t kSmallBurst = 10;
  Burst(kBigBurst);
  EXPECT_EQ(Burst(kSmallBurst), 0);
  EXPECT_EQ(sync_internal::StackCounts().Kept, static_cast<long>(kSmallBurst));
  EXPECT_EQ(Burst(kSmallBurst), 0) << "the small burst's own stacks were not kept";
}

// Many threads at once, each touching a good part of its stack, made and freed over and over.
TEST(ThreadStack, ResidentSizeStaysBoundedOverManyRoundsOfThreads) {
  if (kUnderASanitizer) GTEST_SKIP() << "a sanitizer's own memory grows with every thread";
  constexpr int kAtOnce = 200;
  auto Round = [] {
    std::vector<TStackProbe*> Threads;
    for (int I = 0; I < kAtOnce; ++I) {
      Threads.push_back(new TStackProbe(kSmallStack, [] {
        volatile char Used[32 * 1024];
        // A write every 512 bytes touches each page of the 32 kB, and volatile keeps the writes
        // from being optimised away.
        for (std::size_t B = 0; B < sizeof(Used); B += 512) Used[B] = 1;
      }));
    }
    for (TStackProbe* T : Threads) T->Resume();
    for (TStackProbe* T : Threads) T->Free();
  };
  for (int I = 0; I < 3; ++I) Round();
  // The first rounds fill caches and the heap, so only later growth counts.
  const long After3 = ResidentKb();
  for (int I = 0; I < 40; ++I) Round();
  // A round touches about 200 * 32 = 6400 kB of stack, so keeping even one extra round's pages
  // resident would exceed the 4096 kB allowed.
  EXPECT_LT(ResidentKb() - After3, 4 * 1024) << "kB grown over 40 rounds of " << kAtOnce;
}

}  // namespace
