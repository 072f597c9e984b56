// One worker, one request at a time, the main thread servicing in a main-thread WaitFor; next to
// the floor of any blocking hand-over between two threads: a ping-pong on a condition variable,
// one on C++20 atomic wait/notify, and one that spins before it waits exactly as the synchronize
// queue does (the same spin, the same limit). And many workers
// at once, plain against safe.
//
// Each worker times itself, from before its first request to after its last, so thread start
// and end stay outside the measurement; the reported time is per round trip (or per request).
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "Harness.h"
#include "platform/threads/SyncInternals.h"
#include "safesync/SafeSyncThread.h"

using namespace safesync;

namespace bench {
namespace {

// A worker that makes `Count` requests in a row, with Synchronize or SafeSynchronize. If `Ready`
// and `Go` are given it counts down `Ready` and waits for `Go` before the first.
class TRequestLoop : public TEmptyRequests {
 public:
  TRequestLoop(long Count, bool Safe, std::latch* Ready = nullptr, std::latch* Go = nullptr)
      : TEmptyRequests(Safe), FCount(Count), FReady(Ready), FGo(Go) {}

  double Elapsed = 0;  // seconds from the first request to the last; read after WaitFor

 protected:
  void Execute() override {
    if (FReady != nullptr) FReady->count_down();
    if (FGo != nullptr) FGo->wait();
    Elapsed = MakeEmptyRequests(FCount);
  }

 private:
  long FCount;
  std::latch* FReady;
  std::latch* FGo;
};

void RoundTripWaitFor(benchmark::State& State, bool Safe) {
  const long Batch = Sizes().RoundTripBatch;
  long SwitchesSeen = 0;
  while (State.KeepRunningBatch(Batch)) {
    auto* Worker = new TRequestLoop(Batch, Safe);
    const long Switches = ContextSwitches();
    Worker->Resume();
    (void)Worker->WaitFor();  // services the worker's requests until it has ended
    SwitchesSeen += ContextSwitches() - Switches;
    State.SetIterationTime(Worker->Elapsed);
    Worker->Free();
  }
  State.counters["switches_per_op"] =
      benchmark::Counter(static_cast<double>(SwitchesSeen) /
                         static_cast<double>(std::max<long>(State.iterations(), 1)));
}

// The floor: the same shape (the worker asks, the main thread runs the method and answers, the
// worker waits for the answer), with nothing but one mutex and two condition variables.
void CondVarPingPong(benchmark::State& State) {
  const long Batch = Sizes().RoundTripBatch;
  while (State.KeepRunningBatch(Batch)) {
    std::mutex Lock;
    std::condition_variable AskedChanged, AnsweredChanged;
    bool Asked = false, Answered = false;
    double Elapsed = 0;
    std::thread Worker([&] {
      const auto Start = Clock::now();
      for (long I = 0; I < Batch; ++I) {
        {
          std::lock_guard Guard(Lock);
          Asked = true;
        }
        AskedChanged.notify_one();
        std::unique_lock Guard(Lock);
        AnsweredChanged.wait(Guard, [&] { return Answered; });
        Answered = false;
      }
      Elapsed = Seconds(Clock::now() - Start);
    });
    for (long I = 0; I < Batch; ++I) {
      {
        std::unique_lock Guard(Lock);
        AskedChanged.wait(Guard, [&] { return Asked; });
        Asked = false;
      }
      Nothing();
      {
        std::lock_guard Guard(Lock);
        Answered = true;
      }
      AnsweredChanged.notify_one();
    }
    Worker.join();
    State.SetIterationTime(Elapsed);
  }
}

void Pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Waits with C++20 atomic wait until Value holds Wanted.
void AtomicWait(const std::atomic<std::uint32_t>& Value, std::uint32_t Wanted) {
  for (std::uint32_t Seen; (Seen = Value.load(std::memory_order_acquire)) != Wanted;)
    Value.wait(Seen, std::memory_order_acquire);
}

// Waits for Value to hold Wanted the way the synchronize queue waits: the queue's own bounded
// spin (SpinBriefly, for SpinLimit: 50 us unless --no-spin turns it off), then asleep.
// Counts the waits that had to sleep: a side that is held up for longer than the spin (the
// system, the hypervisor) makes the other side sleep, and each such sleep costs tens of
// microseconds, so a few per thousand round trips move the mean. The count shows when a run
// fell asleep, instead of leaving a slow repetition unexplained.
std::atomic<long> SpinSleeps{0};

void SpinThenWait(const std::atomic<std::uint32_t>& Value, std::uint32_t Wanted) {
  auto Arrived = [&] { return Value.load(std::memory_order_acquire) == Wanted; };
  const auto Limit = sync_internals::SpinLimit();
  if (Limit.count() > 0 && sync_internals::SpinBriefly(Arrived, Limit)) return;
  SpinSleeps.fetch_add(1, std::memory_order_relaxed);
  AtomicWait(Value, Wanted);
}

// Two cores of this process's own, for a hand-over whose sides must run at once: the main
// thread is held on the first for as long as the object lives, the worker puts itself on the
// second (PinWorker). Left alone, the scheduler puts a freshly made thread on its maker's core
// in about half of the batches here, and there every spin outlasts its limit: each wait sleeps.
// With fewer than two cores allowed it pins nothing.
class TTwoCores {
 public:
  TTwoCores() {
    if (sched_getaffinity(0, sizeof FSaved, &FSaved) != 0) return;
    int Found = 0;
    for (int Cpu = 0; Cpu < CPU_SETSIZE && Found < 2; ++Cpu) {
      if (CPU_ISSET(Cpu, &FSaved)) FCores[Found++] = Cpu;
    }
    if (Found < 2) return;
    FPinned = true;
    PinSelf(FCores[0]);
  }
  ~TTwoCores() {
    if (FPinned) pthread_setaffinity_np(pthread_self(), sizeof FSaved, &FSaved);
  }
  TTwoCores(const TTwoCores&) = delete;
  TTwoCores& operator=(const TTwoCores&) = delete;

  void PinWorker() const {
    if (FPinned) PinSelf(FCores[1]);
  }

 private:
  static void PinSelf(int Cpu) {
    cpu_set_t One;
    CPU_ZERO(&One);
    CPU_SET(Cpu, &One);
    pthread_setaffinity_np(pthread_self(), sizeof One, &One);
  }

  cpu_set_t FSaved{};
  int FCores[2] = {0, 0};
  bool FPinned = false;
};

// The hand-over on two counters, no lock: the worker asks, the main thread runs nothing and
// answers; each side waits with Wait. `Pinned`: each side on a core of its own (TTwoCores).
template <void (*Wait)(const std::atomic<std::uint32_t>&, std::uint32_t), bool Pinned = false>
void CounterPingPong(benchmark::State& State) {
  const long Batch = Sizes().RoundTripBatch;
  SpinSleeps.store(0);
  std::optional<TTwoCores> Cores;
  if (Pinned) Cores.emplace();
  while (State.KeepRunningBatch(Batch)) {
    // Each counter on a cache line of its own, so that nothing else written nearby (Elapsed,
    // the thread's bookkeeping) takes the line away from a spinning reader.
    alignas(64) std::atomic<std::uint32_t> Asked{0};
    alignas(64) std::atomic<std::uint32_t> Answered{0};
    std::latch Started(1);
    double Elapsed = 0;
    std::thread Worker([&] {
      if (Cores) Cores->PinWorker();
      // Both sides awake when the timing starts: else the main thread's first wait spans the
      // thread's start and sleeps, and the batch starts with a wake-up. The main thread waits
      // for the start asleep, so that a worker made on its core gets to run at once.
      Started.count_down();
      while (Answered.load(std::memory_order_acquire) == 0) Pause();
      const auto Start = Clock::now();
      for (std::uint32_t I = 1; I <= static_cast<std::uint32_t>(Batch); ++I) {
        Asked.store(I + 1, std::memory_order_release);
        Asked.notify_one();
        Wait(Answered, I + 1);
      }
      Elapsed = Seconds(Clock::now() - Start);
    });
    Started.wait();
    Answered.store(1, std::memory_order_release);  // the start, untimed; then Batch round trips
    for (std::uint32_t I = 1; I <= static_cast<std::uint32_t>(Batch); ++I) {
      Wait(Asked, I + 1);
      Nothing();
      Answered.store(I + 1, std::memory_order_release);
      Answered.notify_one();
    }
    Worker.join();
    State.SetIterationTime(Elapsed);
  }
}

// The floor with C++20 atomic wait/notify.
void AtomicPingPong(benchmark::State& State) { CounterPingPong<&AtomicWait>(State); }

// The same with the synchronize queue's own bounded spin before each wait.
void SpinPingPong(benchmark::State& State) {
  CounterPingPong<&SpinThenWait, true>(State);
  // Per thousand round trips; each round trip has two waits.
  State.counters["sleeps_per_1k"] = benchmark::Counter(
      1e3 * static_cast<double>(SpinSleeps.load()) / static_cast<double>(State.iterations()));
}

// `Workers` threads, each in a loop of empty requests, all let go at once; the main thread
// WaitFor-s them one after another, servicing all of them meanwhile. Time per request.
void Contention(benchmark::State& State, int Workers, bool Safe) {
  const long PerWorker = Sizes().ContentionBatch / Workers;
  const long Batch = PerWorker * Workers;
  long SwitchesSeen = 0;
  while (State.KeepRunningBatch(Batch)) {
    std::latch Ready(Workers), Go(1);
    std::vector<TRequestLoop*> Threads;
    for (int I = 0; I < Workers; ++I)
      Threads.push_back(new TRequestLoop(PerWorker, Safe, &Ready, &Go));
    for (TRequestLoop* T : Threads) T->Resume();
    Ready.wait();
    const long Switches = ContextSwitches();
    const auto Start = Clock::now();
    Go.count_down();
    for (TRequestLoop* T : Threads) (void)T->WaitFor();
    State.SetIterationTime(Seconds(Clock::now() - Start));
    SwitchesSeen += ContextSwitches() - Switches;
    for (TRequestLoop* T : Threads) T->Free();
  }
  State.SetItemsProcessed(State.iterations());
  // Every sleep of a thread is one switch away from it, so this counts the sleeps (and the
  // preemptions) per request, all threads together.
  State.counters["switches_per_request"] =
      benchmark::Counter(static_cast<double>(SwitchesSeen) /
                         static_cast<double>(std::max<long>(State.iterations(), 1)));
}

}  // namespace

void RegisterRoundTrips() {
  Register("rt/condvar_pingpong", CondVarPingPong);
  Register("rt/atomic_pingpong", AtomicPingPong);
  Register("rt/spin_pingpong", SpinPingPong);
  Register("rt/waitfor/Synchronize", [](benchmark::State& S) { RoundTripWaitFor(S, false); });
  Register("rt/waitfor/SafeSynchronize", [](benchmark::State& S) { RoundTripWaitFor(S, true); });
}

void RegisterContention() {
  for (const int Workers : Sizes().Workers) {
    for (const bool Safe : {false, true}) {
      Register(std::string("throughput/") + (Safe ? "SafeSynchronize/" : "Synchronize/") +
                   std::to_string(Workers),
               [Workers, Safe](benchmark::State& S) { Contention(S, Workers, Safe); });
    }
  }
}

}  // namespace bench
