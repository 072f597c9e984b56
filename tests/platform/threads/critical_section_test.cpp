// TCriticalSection, the one-permit gate: closed on one thread, opened on another; one waiter
// through per opening; no waiter left asleep while the gate is open.
#include <gtest/gtest.h>
#include <linux/futex.h>
#include <sys/syscall.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "safesync/CriticalSection.h"
#include "safesync/MainThread.h"

using namespace safesync;

using namespace std::chrono_literals;

namespace {

// A hand-over that has not come within this long never will: the run is stuck. Its threads
// cannot be joined then, so the process ends with what it saw.
constexpr auto kStuck = 60s;

[[noreturn]] void GiveUp(const std::string& What) {
  std::fprintf(stderr, "stuck: %s\n", What.c_str());
  std::abort();
}

// Workers close the gate and post the opening to one of the openers (the main thread among
// them) by turns; each opener opens what a worker closed. The gate's release is the only thing
// that orders an opener's write of Shared before the next closer's, which ThreadSanitizer checks.
class THandOvers {
 public:
  static constexpr int kOpeners = 3;  // opener 0 is the main thread

  explicit THandOvers(TCriticalSection& Gate) : FGate(Gate) {}

  void CloseAndPost(int Round) {
    FGate.Acquire();
    if (FInside.fetch_add(1, std::memory_order_relaxed) != 0) FOverlaps.fetch_add(1);
    ++Shared;
    {
      std::lock_guard Guard(FLock);
      if (FMail != kNoMail) FOverlaps.fetch_add(1);  // two closed gates at once
      FMail = Round % kOpeners;
    }
    FChanged.notify_all();
  }

  // Opens whenever the mail is for `Opener`, until Stop. BLOCKS.
  void OpenFor(int Opener) {
    std::unique_lock Guard(FLock);
    for (;;) {
      FChanged.wait(Guard, [&] { return FStop || FMail == Opener; });
      if (FMail != Opener) return;
      OpenLocked(Guard);
    }
  }

  void CloserDone() {
    {
      std::lock_guard Guard(FLock);
      ++FClosersDone;
    }
    FChanged.notify_all();
  }

  // The main thread's share, until `Closers` closers are done; false if the run is stuck.
  bool OpenOnMainUntilDone(int Closers) {
    const auto Deadline = std::chrono::steady_clock::now() + kStuck;
    std::unique_lock Guard(FLock);
    while (!(FClosersDone == Closers && FMail == kNoMail)) {
      if (FMail == 0) {
        OpenLocked(Guard);
      } else if (FChanged.wait_until(Guard, Deadline) == std::cv_status::timeout) {
        return false;
      }
    }
    FStop = true;
    FChanged.notify_all();
    return true;
  }

  long Shared = 0;  // plain on purpose: each closer and each opener adds one
  int Overlaps() const { return FOverlaps.load(); }
  int ClosersDone() {
    std::lock_guard Guard(FLock);
    return FClosersDone;
  }

 private:
  static constexpr int kNoMail = -1;

  void OpenLocked(std::unique_lock<std::mutex>& Guard) {
    FMail = kNoMail;
    Guard.unlock();
    ++Shared;
    FInside.fetch_sub(1, std::memory_order_relaxed);
    FGate.Release();
    Guard.lock();
    FChanged.notify_all();  // the main thread may be waiting for the last opening
  }

  TCriticalSection& FGate;
  std::atomic<int> FInside{0};  // relaxed: it must not order anything the gate should
  std::atomic<int> FOverlaps{0};
  std::mutex FLock;
  std::condition_variable FChanged;
  int FMail = kNoMail;   // under FLock: which opener is to open the closed gate
  bool FStop = false;    // under FLock
  int FClosersDone = 0;  // under FLock
};

TEST(GateUnderLoad, ClosedOnWorkersAndOpenedElsewhereLetsOneInAtATimeAndEveryAcquireEnds) {
  constexpr int kClosers = 8;  // more than may spin: some sleep
  constexpr int kRounds = 1500;
  TCriticalSection Gate;
  THandOvers HandOvers(Gate);

  std::vector<std::thread> Threads;
  for (int Opener = 1; Opener < THandOvers::kOpeners; ++Opener)
    Threads.emplace_back([&, Opener] { HandOvers.OpenFor(Opener); });
  for (int C = 0; C < kClosers; ++C) {
    Threads.emplace_back([&, C] {
      for (int R = 0; R < kRounds; ++R) HandOvers.CloseAndPost(C + R);
      HandOvers.CloserDone();
    });
  }
  if (!HandOvers.OpenOnMainUntilDone(kClosers)) {
    GiveUp(std::to_string(HandOvers.ClosersDone()) + " of " + std::to_string(kClosers) +
           " closers done, the last hand-over never came");
  }
  for (std::thread& T : Threads) T.join();
  EXPECT_EQ(HandOvers.Overlaps(), 0) << "two threads inside the gate at once";
  EXPECT_EQ(HandOvers.Shared, 2L * kClosers * kRounds);
}

// Whether the thread `Tid` of this process is asleep on a closed gate: in the kernel's futex
// wait (process-private) for a word that reads 1. A lock or a condition variable of the test
// waits with other arguments.
bool AsleepOnClosedGate(unsigned long Tid) {
  std::ifstream Syscall("/proc/self/task/" + std::to_string(Tid) + "/syscall");
  long Number = -1;
  std::string Address, Operation, Value;
  if (!(Syscall >> Number >> Address >> Operation >> Value)) return false;
  return Number == SYS_futex && std::stoul(Operation, nullptr, 16) == FUTEX_WAIT_PRIVATE &&
         std::stoul(Value, nullptr, 16) == 1;
}

bool CanSeeSyscalls() {
  std::ifstream Syscall("/proc/self/task/" + std::to_string(CurrentThreadId()) + "/syscall");
  std::string Word;
  return static_cast<bool>(Syscall >> Word);
}

struct TSleepCase {
  int Sleepers;
  bool OpenedOnMain;  // else by a thread of its own
};

void PrintTo(const TSleepCase& C, std::ostream* Os) {
  *Os << C.Sleepers << " sleepers, opened on " << (C.OpenedOnMain ? "main" : "a worker");
}

class GateSleepers : public testing::TestWithParam<TSleepCase> {};

// With nobody spinning, an opening must wake a sleeper: no spinner is there to take the gate.
TEST_P(GateSleepers, AnOpeningWhileOnlySleepersWaitWakesOneOfThem) {
  if (!CanSeeSyscalls()) GTEST_SKIP() << "/proc/self/task/*/syscall cannot be read here";
  const TSleepCase Case = GetParam();
  TCriticalSection Gate;
  Gate.Acquire();

  std::mutex Lock;
  std::condition_variable Changed;
  std::vector<unsigned long> Tids;  // under Lock
  std::vector<bool> Through;        // under Lock
  int ThroughCount = 0;             // under Lock
  std::vector<std::thread> Waiters;
  for (int I = 0; I < Case.Sleepers; ++I) {
    {
      std::lock_guard Guard(Lock);
      Tids.push_back(0);
      Through.push_back(false);
    }
    Waiters.emplace_back([&, I] {
      {
        std::lock_guard Guard(Lock);
        Tids[I] = CurrentThreadId();
      }
      Changed.notify_all();
      Gate.Acquire();
      {
        std::lock_guard Guard(Lock);
        Through[I] = true;
        ++ThroughCount;
      }
      Changed.notify_all();
    });
  }

  // Every waiter not yet through is asleep: past its spin, nobody spinning.
  auto AllOthersAsleep = [&] {
    const auto Deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      bool All = true;
      {
        std::lock_guard Guard(Lock);
        for (int I = 0; I < Case.Sleepers; ++I)
          if (!Through[I] && (Tids[I] == 0 || !AsleepOnClosedGate(Tids[I]))) All = false;
      }
      if (All) return true;
      if (std::chrono::steady_clock::now() > Deadline) return false;
      std::this_thread::yield();
    }
  };

  for (int Opened = 1; Opened <= Case.Sleepers; ++Opened) {
    if (!AllOthersAsleep()) GiveUp("the waiters never went to sleep");
    if (Case.OpenedOnMain) {
      Gate.Release();
    } else {
      std::thread([&] { Gate.Release(); }).join();
    }
    std::unique_lock Guard(Lock);
    if (!Changed.wait_for(Guard, 10s, [&] { return ThroughCount >= Opened; })) {
      GiveUp("opening " + std::to_string(Opened) + " while only sleepers waited woke none");
    }
    EXPECT_EQ(ThroughCount, Opened) << "one opening let more than one waiter through";
  }
  for (std::thread& W : Waiters) W.join();
  Gate.Release();
}

INSTANTIATE_TEST_SUITE_P(Cases, GateSleepers,
                         testing::Values(TSleepCase{1, true}, TSleepCase{3, true},
                                         TSleepCase{3, false}),
                         [](const auto& Info) {
                           return std::to_string(Info.param.Sleepers) + "sleepers_" +
                                  (Info.param.OpenedOnMain ? "main" : "worker");
                         });

}  // namespace

// Fault: a release of a gate that is already open, checked by `assert` alone: in a build without
// it the gate took a second permit and let two holders through at once. It is checked in every
// build; the child dies with one line, and the test runs in the release build too.
TEST(GateMisuseDeathTest, ReleasingAnOpenGateEndsTheProgramWithOneLineInEveryBuild) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        TCriticalSection Gate;
        Gate.Release();
      },
      "TCriticalSection::Release: the gate is open already");
  EXPECT_DEATH(
      {
        TCriticalSection Gate;
        Gate.Acquire();
        Gate.Release();
        Gate.Release();
      },
      "a second opening would let two holders through");
}
