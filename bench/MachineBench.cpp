// What this machine itself charges for the pieces a click is made of, measured with nothing of
// ours in between, so that the click and its floors can be read against them:
//   - machine/sleep_1ms: one Sleep(1);
//   - machine/wakeup: the wake-up of a thread asleep on a futex word: its cost to the waker
//     (the FUTEX_WAKE call, the manual time) and its latency (from the waker's store to the
//     first instruction the woken thread runs, counter latency_us);
//   - machine/thread_create: pthread_create of a joinable thread with the demo classes' stack
//     size (the system's own stack cache), on the thread that makes it; the join is not timed.
#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "Harness.h"
#include "demo/DemoThreads.h"
#include "safesync/Sleep.h"

using namespace safesync;

namespace bench {
namespace {

void SleepOne(benchmark::State& State) {
  for (auto _ : State) {
    const auto Start = Clock::now();
    Sleep(1);
    State.SetIterationTime(Seconds(Clock::now() - Start));
  }
}

// --- a wake-up ------------------------------------------------------------------------------

long FutexCall(std::atomic<std::uint32_t>& Word, int Operation, std::uint32_t Value) {
  return ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&Word), Operation, Value, nullptr,
                   nullptr, 0);
}

// One sleeper, woken once per round. Word: 0 asleep (or going to), 1 woken. Woken: the time the
// sleeper saw its wake-up, 0 until it has.
struct TSleeper {
  std::atomic<std::uint32_t> Word{0};
  std::atomic<std::uint32_t> Ready{0};  // the sleeper is about to wait for round Ready
  std::atomic<std::int64_t> WokenNs{0};
  std::atomic<bool> Stop{false};
  pthread_t Id{};
};

std::int64_t NowNs() { return Clock::now().time_since_epoch().count(); }

void* SleeperProc(void* Arg) {
  auto* S = static_cast<TSleeper*>(Arg);
  for (std::uint32_t Round = 1; !S->Stop.load(); ++Round) {
    S->Ready.store(Round);
    while (S->Word.load() == 0) FutexCall(S->Word, FUTEX_WAIT_PRIVATE, 0);
    S->WokenNs.store(NowNs());
    while (S->Ready.load() == Round && !S->Stop.load()) sched_yield();  // the waker resets
  }
  return nullptr;
}

// Long enough for the sleeper to be in the kernel's sleep, not in its last instructions before.
void LetItFallAsleep() {
  const timespec Pause{0, 200'000};
  nanosleep(&Pause, nullptr);
}

void WakeUp(benchmark::State& State) {
  static_assert(Clock::period::den == 1'000'000'000 && Clock::period::num == 1, "ns clock");
  TSleeper S;
  if (pthread_create(&S.Id, nullptr, &SleeperProc, &S) != 0) {
    std::fprintf(stderr, "deadlock-bench: wake-up: cannot make a thread\n");
    std::abort();
  }
  double LatencySum = 0, Woken = 0;
  std::uint32_t Round = 0;
  for (auto _ : State) {
    ++Round;
    while (S.Ready.load() != Round) sched_yield();
    LetItFallAsleep();
    const std::int64_t Start = NowNs();
    S.Word.store(1);
    const long Count = FutexCall(S.Word, FUTEX_WAKE_PRIVATE, 1);
    const std::int64_t Returned = NowNs();
    State.SetIterationTime(1e-9 * static_cast<double>(Returned - Start));
    while (S.WokenNs.load() == 0) sched_yield();
    LatencySum += 1e-9 * static_cast<double>(S.WokenNs.load() - Start);
    Woken += Count > 0 ? 1 : 0;
    S.WokenNs.store(0);
    S.Word.store(0);
    S.Ready.store(0);  // lets the sleeper go round to its next wait
  }
  S.Stop.store(true);
  S.Word.store(1);
  FutexCall(S.Word, FUTEX_WAKE_PRIVATE, 1);
  pthread_join(S.Id, nullptr);
  const auto Rounds = static_cast<double>(State.iterations());
  if (Rounds == 0) return;
  State.counters["latency_us"] = 1e6 * LatencySum / Rounds;
  // The share of the rounds in which the sleeper was asleep when woken (1: every one).
  State.counters["asleep_share"] = Woken / Rounds;
}

// --- a thread creation ----------------------------------------------------------------------

void* EndAtOnce(void* /*Unused*/) { return nullptr; }

void ThreadCreate(benchmark::State& State) {
  pthread_attr_t Attributes;
  pthread_attr_init(&Attributes);
  pthread_attr_setstacksize(&Attributes, kDemoThreadStackSize);
  for (auto _ : State) {
    pthread_t Id{};
    const auto Start = Clock::now();
    const int Error = pthread_create(&Id, &Attributes, &EndAtOnce, nullptr);
    State.SetIterationTime(Seconds(Clock::now() - Start));
    if (Error != 0) {
      std::fprintf(stderr, "deadlock-bench: thread creation: cannot make a thread\n");
      std::abort();
    }
    pthread_join(Id, nullptr);
  }
  pthread_attr_destroy(&Attributes);
}

}  // namespace

void RegisterMachineCosts() {
  Register("machine/sleep_1ms", SleepOne);
  // Each round lets the sleeper fall asleep first (0.2 ms): a fixed count keeps that short.
  auto* Wake = Register("machine/wakeup", WakeUp);
  if (!Sizes().Smoke) Wake->Iterations(3000);
  Register("machine/thread_create", ThreadCreate);
}

}  // namespace bench
