// Interleavings that ordinary timing almost never shows, brought about step by step at the test
// seams of the gate and the queue (TestingHooks.h). This executable builds the gate's and the
// queue's sources itself with the seams compiled in, so the library's own copies, which have
// none, are not linked into it.
//
// - A gate's Release between opening the word and looking for waiters, while a waiter announces
//   itself and goes to sleep: either the waiter's look finds the gate open, or the release finds
//   the sleeper and wakes it. A release that looks before it opens leaves that sleeper asleep.
// - A pass between posting a request's answer and waking its worker, while the worker says it
//   sleeps and goes to sleep: either the worker's exchange finds the answer, or the pass's finds
//   the sleeper and wakes it. A worker that says it sleeps with a plain store sleeps on.
// - A pass between posting a request's answer and waking its worker, while the worker returns,
//   ends and frees its thread object: the wake-up uses only the answer word's address, never the
//   request or the object, whose memory is poisoned here as it is freed.
// - The main thread asleep in WaitForSyncEvent, stopped between announcing itself on the queue's
//   wake word and looking at the queue, while a request is pushed: its look must find the
//   request. A sleeper that looks before it announces sleeps through it.
// - A watchdog asleep while the main thread is outside the synchronize machinery, stopped
//   between announcing itself and looking at the main thread, while the main thread enters a
//   frame: its look must find the frame (a freeze there would go unseen). One that sleeps
//   without looking again sleeps through it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <future>
#include <new>
#include <string>
#include <thread>

#include "platform/threads/DiagnosticsInternals.h"
#include "platform/threads/Futex.h"
#include "platform/threads/SyncInternals.h"
#include "platform/threads/TestingHooks.h"
#include "safesync/CriticalSection.h"
#include "safesync/MainThread.h"
#include "safesync/SyncQueue.h"
#include "safesync/Thread.h"
#include "support/TestThreads.h"

using namespace safesync;

using namespace std::chrono_literals;

namespace {

constexpr auto kDeadline = 10s;

// What the test wants done at a seam; one test at a time sets it.
using TSeamHook = void (*)(test_seams::TPoint Point, const void* Object);
std::atomic<TSeamHook> Hook{nullptr};

// Spins, yielding, until Ready() or the deadline; returns whether Ready().
template <class TReady>
bool Await(TReady Ready) {
  const auto End = std::chrono::steady_clock::now() + kDeadline;
  while (!Ready()) {
    if (std::chrono::steady_clock::now() >= End) return false;
    std::this_thread::yield();
  }
  return true;
}

}  // namespace

namespace safesync::test_seams {
void Reached(TPoint Point, const void* Object) {
  if (const TSeamHook H = Hook.load()) H(Point, Object);
}
}  // namespace safesync::test_seams

namespace {

// ---- the gate: a sleeper announced while a release is between its two steps ----

struct TGateScene {
  TCriticalSection Gate;
  std::atomic<bool> Armed{true};            // only the first release stops
  std::atomic<bool> ReleasePaused{false};   // the releaser stands at the seam
  std::atomic<bool> WaiterSleeping{false};  // the waiter is past its last look, about to sleep
  std::atomic<bool> WaiterAcquired{false};
  std::atomic<pid_t> WaiterTid{0};
};
TGateScene* Scene = nullptr;

// Whether the thread is blocked in the kernel (state S in /proc): past its seam, the waiter's
// only blocking call is its futex sleep.
bool Asleep(pid_t Tid) {
  std::ifstream Stat("/proc/self/task/" + std::to_string(Tid) + "/stat");
  std::string Line;
  std::getline(Stat, Line);
  const std::size_t Name = Line.rfind(')');
  return Name != std::string::npos && Name + 2 < Line.size() && Line[Name + 2] == 'S';
}

void GateHook(test_seams::TPoint Point, const void* Object) {
  if (Object != &Scene->Gate) return;
  if (Point == test_seams::TPoint::GateSleeping) Scene->WaiterSleeping = true;
  if (Point != test_seams::TPoint::GateReleasing || !Scene->Armed.exchange(false)) return;
  Scene->ReleasePaused = true;
  // Go on once the waiter has either got through or is asleep on the word.
  Await([] {
    return Scene->WaiterAcquired.load() ||
           (Scene->WaiterSleeping.load() && Asleep(Scene->WaiterTid));
  });
}

TEST(GateSeam, ASleeperAnnouncedWhileAReleaseIsBetweenItsStepsIsNotLeftAsleep) {
  TGateScene S;
  Scene = &S;
  S.Gate.Acquire();  // closed
  Hook = &GateHook;
  std::thread Releaser([&] { S.Gate.Release(); });
  ASSERT_TRUE(Await([&] { return S.ReleasePaused.load(); }));
  std::promise<void> Acquired;
  std::thread Waiter([&] {
    S.WaiterTid = gettid();
    S.Gate.Acquire();
    S.WaiterAcquired = true;
    Acquired.set_value();
  });
  const bool InTime = Acquired.get_future().wait_for(kDeadline) == std::future_status::ready;
  EXPECT_TRUE(InTime) << "the gate is open and its waiter sleeps on";
  Releaser.join();
  Hook = nullptr;
  if (!InTime) {  // close and open it once more, which wakes the sleeper, so the test can end
    S.Gate.Acquire();
    S.Gate.Release();
  }
  Waiter.join();
  S.Gate.Release();
  Scene = nullptr;
}

// ---- the queue: a worker announced as a sleeper while its answer is between its two steps ----
// The worker announces itself only once the pass is between its two steps, so that the pass's
// look for a sleeper cannot come before the announcement, whichever order its steps are in.

struct TAnswerScene {
  std::atomic<bool> Armed{true};            // only the first answer stops
  std::atomic<bool> AnswerPaused{false};    // the pass stands at the seam
  std::atomic<bool> WorkerSleeping{false};  // the worker is past the seam: announced, sleeping
  std::atomic<bool> WorkerAtSeam{false};    // the worker found no answer and stands at the seam
  std::atomic<bool> WorkerReturned{false};
  std::atomic<pid_t> WorkerTid{0};
  std::atomic<std::atomic<std::uint32_t>*> Answers{nullptr};
};
TAnswerScene* AnswerScene = nullptr;

void AnswerSleepHook(test_seams::TPoint Point, const void* Object) {
  TAnswerScene& S = *AnswerScene;
  if (Point == test_seams::TPoint::AnswerAnnouncing && !S.WorkerSleeping.exchange(true)) {
    // The worker announces itself only once the pass stands between its two steps.
    S.WorkerAtSeam = true;
    EXPECT_TRUE(Await([&] { return S.AnswerPaused.load(); })) << "the pass did not answer";
    return;
  }
  if (Point != test_seams::TPoint::RequestAnswered || !S.Armed.exchange(false)) return;
  S.Answers = static_cast<std::atomic<std::uint32_t>*>(const_cast<void*>(Object));
  S.AnswerPaused = true;
  // Go on once the worker has either seen its answer or is asleep on the counter.
  Await(
      [&] { return S.WorkerReturned.load() || (S.WorkerSleeping.load() && Asleep(S.WorkerTid)); });
}

TEST(QueueSeam, AWorkerAnnouncedAsASleeperWhileItsAnswerIsBetweenItsStepsIsNotLeftAsleep) {
  TAnswerScene S;
  AnswerScene = &S;
  TCall Call{[] {}};
  TFnThread Worker([&](TFnThread& Self) {
    S.WorkerTid = gettid();
    Self.Synchronize(Call.Method());
    S.WorkerReturned = true;
  });
  Hook = &AnswerSleepHook;
  Worker.Resume();
  ASSERT_TRUE(WaitUntilQueued(1, kDeadline));
  // The pass answers only once the worker has given up looking and is about to say it sleeps.
  ASSERT_TRUE(Await([&] { return S.WorkerAtSeam.load(); }));
  (void)CheckSynchronize();
  Hook = nullptr;
  EXPECT_TRUE(S.AnswerPaused);
  const bool InTime = Await([&] { return S.WorkerReturned.load(); });
  EXPECT_TRUE(InTime) << "the request is answered and its worker sleeps on";
  if (!InTime) sync_internal::FutexWake(*S.Answers, 1);  // so that the test can end
  (void)Worker.WaitFor();
  AnswerScene = nullptr;
}

// ---- the queue: a worker that frees itself between its answer and its wake-up ----

std::atomic<bool> AnswerArmed{false};
std::atomic<bool> WorkerFreed{false};

// Frees itself as it ends, and poisons its memory as it goes, so that any later read through
// the object finds nothing valid (freed memory would otherwise still read as it was).
class TSelfFreeing : public TThread {
 public:
  explicit TSelfFreeing(TCall& Call) : TThread(true), FCall(Call) { FreeOnTerminate = true; }
  static void* operator new(std::size_t Size) { return ::operator new(Size); }
  static void operator delete(void* Memory, std::size_t Size) {
    std::memset(Memory, 0, Size);
    ::operator delete(Memory);
    WorkerFreed = true;
  }

 protected:
  void Execute() override { Synchronize(FCall.Method()); }

 private:
  TCall& FCall;
};

void AnswerHook(test_seams::TPoint Point, const void* Object) {
  if (Point != test_seams::TPoint::RequestAnswered || !AnswerArmed.exchange(false)) return;
  // Wake the worker here already (waking it twice is harmless), then hold the pass until the
  // worker has returned, ended and freed its object.
  auto& Answers = *static_cast<std::atomic<std::uint32_t>*>(const_cast<void*>(Object));
  sync_internal::FutexWake(Answers, 1);
  EXPECT_TRUE(Await([] { return WorkerFreed.load(); })) << "the worker did not free itself";
}

TEST(QueueSeam, AWorkerThatFreesItselfRightAfterItsAnswerIsWokenThroughTheWordAlone) {
  int Ran = 0;
  TCall Call{[&] { ++Ran; }};
  auto* Worker = new TSelfFreeing(Call);
  Worker->Resume();  // frees itself: not to be touched from here on
  ASSERT_TRUE(WaitUntilQueued(1, kDeadline));
  AnswerArmed = true;
  Hook = &AnswerHook;
  (void)CheckSynchronize();  // a wake-up through the freed object reads the poison and crashes
  Hook = nullptr;
  EXPECT_EQ(Ran, 1);
  EXPECT_TRUE(WorkerFreed);
}

// ---- the queue's wake word: a request pushed between a sleeper's announcement and its look ----

std::atomic<bool> SleeperArmed{false};
std::atomic<bool> SleeperHeld{false};
std::atomic<bool> SleeperLetGo{false};

void SleeperHook(test_seams::TPoint Point, const void*) {
  if (Point != test_seams::TPoint::SleeperAnnounced || !IsMainThread()) return;
  if (!SleeperArmed.exchange(false)) return;
  SleeperHeld = true;
  // Go on once the request has been pushed (its worker saw the announcement and woke the word).
  EXPECT_TRUE(Await([] { return SyncQueueSnapshot().size() == 1; })) << "no request came";
  SleeperLetGo = true;
}

TEST(QueueSeam, ARequestPushedBetweenTheMainThreadsAnnouncementAndItsLookIsSeen) {
  (void)CheckSynchronize();  // nothing stands for a pass now
  const pid_t MainTid = gettid();
  TCall Call{[] {}};
  TFnThread Worker([&](TFnThread& Self) {
    EXPECT_TRUE(Await([&] { return SleeperHeld.load(); }));
    Self.Synchronize(Call.Method());
  });
  // Once let go, the main thread has nothing left to block on before it returns: asleep, with
  // the request standing, it sleeps through the request (it is then woken, so the test ends).
  std::atomic<bool> Returned{false};
  std::atomic<bool> SleptThrough{false};
  std::thread Watcher([&] {
    if (!Await([] { return SleeperLetGo.load(); })) return;
    Await([&] { return Returned.load() || Asleep(MainTid); });
    if (Returned) return;
    SleptThrough = true;
    sync_internal::SetSyncEvent();
  });
  SleeperArmed = true;
  Hook = &SleeperHook;
  Worker.Resume();
  const bool Seen = WaitForSyncEvent(kDeadline);
  Returned = true;
  Hook = nullptr;
  Watcher.join();
  EXPECT_TRUE(SleeperHeld);
  EXPECT_TRUE(Seen);
  EXPECT_FALSE(SleptThrough) << "the main thread slept with the request it was told of standing";
  EXPECT_TRUE(CheckSynchronize());
  (void)Worker.WaitFor();
}

// ---- the watchdog's sleep outside the machinery: a frame entered between its announcement and
// its look ----

std::atomic<bool> WatchdogHeld{false};
std::atomic<bool> FrameEntered{false};

void WatchdogHook(test_seams::TPoint Point, const void*) {
  if (Point != test_seams::TPoint::WatchdogAnnounced || WatchdogHeld.exchange(true)) return;
  // Go on once the main thread has entered its frame (and, finding the announcement, has made
  // its wake-up call while nobody was asleep yet).
  EXPECT_TRUE(Await([] { return FrameEntered.load(); })) << "no frame came";
}

// A watchdog's sleep on its own thread, with what the test needs to end it.
struct TOutsideSleeper {
  std::atomic<bool> Stopping{false};
  std::atomic<bool> Returned{false};
  std::atomic<pid_t> Tid{0};
  std::thread Thread{[this] {
    Tid = gettid();
    diagnostics_internal::SleepWhileMainThreadOutside(Stopping);
    Returned = true;
  }};
  // Whether it has returned, or is asleep past its look (past its seam its only blocking call
  // is the sleep itself).
  bool ReturnedOrAsleep() const { return Returned.load() || (Tid != 0 && Asleep(Tid)); }
  ~TOutsideSleeper() {
    Stopping.store(true);
    diagnostics_internal::WakeWatchdogsToStop();
    Thread.join();
  }
};

TEST(WatchdogSeam, AFrameEnteredBetweenTheWatchdogsAnnouncementAndItsLookIsSeen) {
  ASSERT_EQ(diagnostics_internal::OutermostFrameChanges() % 2, 0U) << "a frame is open already";
  Hook = &WatchdogHook;
  {
    TOutsideSleeper Watchdog;
    EXPECT_TRUE(Await([] { return WatchdogHeld.load(); })) << "the watchdog never announced";
    {
      const diagnostics_internal::TMainFrameScope Frame(nullptr);
      FrameEntered = true;
      EXPECT_TRUE(Await([&] { return Watchdog.ReturnedOrAsleep(); }));
      EXPECT_TRUE(Watchdog.Returned) << "the watchdog slept through the frame that opened as it "
                                        "announced itself";
    }
  }
  Hook = nullptr;
}

// Without a seam: asleep while the main thread is outside, it is woken by the next outermost
// frame, and by the one who stops it; either way at once, with no time limit of its own.
TEST(WatchdogSleep, AnOutermostFrameOrAStopEndsTheSleep) {
  for (const bool ByFrame : {true, false}) {
    SCOPED_TRACE(ByFrame ? "woken by a frame" : "woken to stop");
    TOutsideSleeper Watchdog;
    ASSERT_TRUE(Await([&] { return Watchdog.ReturnedOrAsleep(); }));
    ASSERT_FALSE(Watchdog.Returned) << "returned with the main thread outside";
    if (ByFrame) {
      const diagnostics_internal::TMainFrameScope Frame(nullptr);
      EXPECT_TRUE(Await([&] { return Watchdog.Returned.load(); }));
    } else {
      Watchdog.Stopping.store(true);
      diagnostics_internal::WakeWatchdogsToStop();
      EXPECT_TRUE(Await([&] { return Watchdog.Returned.load(); }));
    }
  }
}

// ---- the stack cache at exit: a thread left for a join, still on its way out ----

std::atomic<bool> LeftHeld{false};
std::atomic<bool> ExitJoining{false};

// Holds the ending thread between leaving itself in the ring and taking the cache's lock again
// until the exit's join is under way, or 2 s at most: a join made under the lock is never seen
// here, and the thread then goes on into a lock that stays taken.
void LeftHook(test_seams::TPoint Point, const void*) {
  if (Point == test_seams::TPoint::LeftThreadJoining) ExitJoining = true;
  if (Point != test_seams::TPoint::ThreadLeftForJoin) return;
  LeftHeld = true;
  const auto End = std::chrono::steady_clock::now() + 2s;
  while (!ExitJoining && std::chrono::steady_clock::now() < End) std::this_thread::yield();
}

class TLeftAtExit : public TThread {
 public:
  TLeftAtExit() : TThread(true, 64 * 1024) { FreeOnTerminate = true; }

 protected:
  void Execute() override {}
};

TEST(StackCacheSeam, AThreadStillLeavingItselfForAJoinDoesNotHoldUpTheExit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        alarm(20);  // a hang is killed, and so fails the exit code
        Hook = &LeftHook;
        (new TLeftAtExit)->Resume();  // frees itself
        if (!Await([] { return LeftHeld.load(); })) std::_Exit(3);
        std::exit(0);  // joins the left threads
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
