// The answer's baton and the wake word, each alone: the one-shot hand-over of a request's answer
// (AnswerBaton.h) and the announce / look again / sleep of the queue's sleepers (WakeWord.h).
// Each test is named after the fault it catches; every wait is bounded.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/threads/AnswerBaton.h"
#include "platform/threads/WakeWord.h"
#include "safesync/MainThread.h"
#include "support/ThreadStates.h"

using namespace safesync;
using namespace safesync::sync_internal;

using namespace std::chrono_literals;

namespace {

constexpr auto kDeadline = 10s;

// Fault: a waiter that sleeps on a baton already posted (it would sleep for ever).
TEST(AnswerBaton, AWaitAfterThePostReturnsWithoutSleeping) {
  TAnswerBaton Baton;
  Baton.Post();
  EXPECT_TRUE(Baton.IsPosted());
  Baton.Wait();  // the test's own timeout catches a sleep
  EXPECT_EQ(Baton.Word().load(), TAnswerBaton::kPosted);
}

// Fault: a post that finds its waiter asleep and does not wake it; or an answer written before
// the post that the waiter does not see (ThreadSanitizer checks the hand-over).
TEST(AnswerBaton, APostWakesItsWaiterAsleepAndHandsOverWhatWasWrittenBeforeIt) {
  TAnswerBaton Baton;
  int Outcome = 0;
  std::atomic<unsigned long> WaiterTid{0};
  std::atomic<bool> Returned{false};
  std::thread Waiter([&] {
    WaiterTid = CurrentThreadId();
    Baton.Wait();
    EXPECT_EQ(Outcome, 42);
    Returned = true;
  });
  ASSERT_TRUE(PollUntil(
      [&] { return WaiterTid != 0 && AsleepOnFutex(WaiterTid, TAnswerBaton::kAsleep); }, kDeadline))
      << "the waiter never went to sleep on the word";
  Outcome = 42;
  Baton.Post();
  const bool InTime = PollUntil([&] { return Returned.load(); }, kDeadline);
  EXPECT_TRUE(InTime) << "the post left its waiter asleep";
  if (!InTime) FutexWake(Baton.Word(), 1);
  Waiter.join();
}

// Fault: a post that reads the baton after its exchange. The waiter returns at once and its
// frame, baton with it, is reused by the next round's: a post still reading it would see the
// next round's word (the address sanitizer, with returned frames kept poisoned, sees the read).
TEST(AnswerBaton, ABatonMayGoTheMomentItsWaitReturns) {
  std::atomic<TAnswerBaton*> Current{nullptr};
  std::atomic<int> Done{0};
  constexpr int kRounds = 2000;
  std::thread Poster([&] {
    for (int Round = 0; Round < kRounds; ++Round) {
      TAnswerBaton* Baton = nullptr;
      while ((Baton = Current.exchange(nullptr)) == nullptr) std::this_thread::yield();
      Baton->Post();
    }
  });
  for (int Round = 0; Round < kRounds; ++Round) {
    [&] {
      TAnswerBaton Baton;  // a fresh frame every round
      Current = &Baton;
      Baton.Wait();
      Done.fetch_add(1);
    }();
  }
  Poster.join();
  EXPECT_EQ(Done.load(), kRounds);
}

// Fault: a wake word whose waker does not wake a sleeper that announced itself before the
// condition came true.
TEST(WakeWord, ASleeperAnnouncedBeforeTheChangeIsWoken) {
  TWakeWord Word;
  std::atomic<bool> Condition{false};
  std::atomic<unsigned long> SleeperTid{0};
  std::atomic<int> Result{-1};
  std::thread Sleeper([&] {
    SleeperTid = CurrentThreadId();
    Result =
        Word.SleepUntil([&] { return Condition.load(); }, std::chrono::steady_clock::now() + 60s)
            ? 1
            : 0;
  });
  ASSERT_TRUE(PollUntil(
      [&] { return Word.Sleepers() == 1 && SleeperTid != 0 && IsAsleep(SleeperTid); }, kDeadline));
  Condition.store(true);
  Word.WakeAnnounced();
  const bool InTime = PollUntil([&] { return Result.load() != -1; }, kDeadline);
  EXPECT_TRUE(InTime) << "the announced sleeper was left asleep";
  if (!InTime) {
    Condition = true;
    Word.WakeAnnounced();
  }
  Sleeper.join();
  EXPECT_EQ(Result.load(), 1);
  EXPECT_EQ(Word.Sleepers(), 0u) << "the sleeper left its announcement behind";
}

// Fault: a sleep that ignores its deadline, or that reports the condition it did not see.
TEST(WakeWord, ASleepWhoseConditionNeverComesEndsAtItsDeadlineAndSaysSo) {
  TWakeWord Word;
  EXPECT_FALSE(Word.SleepUntil([] { return false; }, std::chrono::steady_clock::now() + 5ms));
  EXPECT_TRUE(Word.SleepUntil([] { return true; }, std::chrono::steady_clock::now() - 1s));
  EXPECT_EQ(Word.Sleepers(), 0u);
}

// Fault: a waker that wakes nobody, or a sleep that returns without its condition. Two threads
// hand a token back and forth through two words, each sleeping at once with no spin, many times;
// one lost wake-up stalls the run until the deadline of a minute, which fails it. (A look made
// before the announcement loses a wake-up only in a window of a few instructions, which this run
// does not hit: seam_test stops a sleeper in it.)
TEST(WakeWord, HandOversThatAlwaysSleepLoseNoWakeUp) {
  TWakeWord ToB, ToA;
  std::atomic<int> Token{0};  // even: A's turn, odd: B's
  constexpr int kRounds = 20000;
  std::atomic<bool> Stalled{false};
  auto Play = [&](int Parity, TWakeWord& Mine, TWakeWord& Theirs) {
    for (int Round = Parity; Round < kRounds; Round += 2) {
      if (!Mine.SleepUntil([&] { return Token.load() == Round; },
                           std::chrono::steady_clock::now() + 60s)) {
        Stalled = true;
        return;
      }
      Token.store(Round + 1);
      Theirs.WakeAnnounced();
    }
  };
  std::thread B([&] { Play(1, ToB, ToA); });
  Play(0, ToA, ToB);
  B.join();
  EXPECT_FALSE(Stalled) << "a hand-over lost its wake-up";
  EXPECT_EQ(Token.load(), kRounds);
}

}  // namespace
