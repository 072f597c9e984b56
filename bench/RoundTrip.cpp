// One worker, one request at a time, the main thread servicing in a main-thread WaitFor; next to
// the floor of any blocking hand-over between two threads: a ping-pong on a condition variable,
// one on C++20 atomic wait/notify, and one whose sides wait exactly as the synchronize queue's
// sides do (SameWait.h: the same spin and limit, the worker's brief poll). Each round trip and
// each reference runs on the same two cores, the main thread on the first, the worker on the
// second (TCorePair). And many workers at once, plain against safe, not pinned.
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
#include <thread>
#include <vector>

#include "Harness.h"
#include "SameWait.h"
#include "safesync/SafeSyncThread.h"

using namespace safesync;

namespace bench {
namespace {

// A worker that makes `Count` requests in a row, with Synchronize or SafeSynchronize. If `Ready`
// and `Go` are given it counts down `Ready` and waits for `Go` before the first; if `Cores` is,
// it puts itself on the pair's second core first and notes where it was after the last.
class TRequestLoop : public TEmptyRequests {
 public:
  TRequestLoop(long Count, bool Safe, TCorePair& Cores)
      : TEmptyRequests(Safe), FCount(Count), FCores(&Cores) {}
  TRequestLoop(long Count, bool Safe, std::latch& Ready, std::latch& Go)
      : TEmptyRequests(Safe), FCount(Count), FReady(&Ready), FGo(&Go) {}

  double Elapsed = 0;  // seconds from the first request to the last; read after WaitFor

 protected:
  void Execute() override {
    if (FCores != nullptr) FCores->PinWorker();
    if (FReady != nullptr) FReady->count_down();
    if (FGo != nullptr) FGo->wait();
    Elapsed = MakeEmptyRequests(FCount);
    if (FCores != nullptr) FCores->NoteWorker();
  }

 private:
  long FCount;
  std::latch* FReady = nullptr;
  std::latch* FGo = nullptr;
  TCorePair* FCores = nullptr;
};

void RoundTripWaitFor(benchmark::State& State, bool Safe) {
  const long Batch = Sizes().RoundTripBatch;
  TCorePair Cores;
  long SwitchesSeen = 0;
  while (State.KeepRunningBatch(Batch)) {
    auto* Worker = new TRequestLoop(Batch, Safe, Cores);
    const long Switches = ContextSwitches();
    Worker->Resume();
    (void)Worker->WaitFor();  // services the worker's requests until it has ended
    Cores.NoteMain();
    SwitchesSeen += ContextSwitches() - Switches;
    State.SetIterationTime(Worker->Elapsed);
    Worker->Free();
  }
  Cores.Report(State);
  State.counters["switches_per_op"] =
      benchmark::Counter(static_cast<double>(SwitchesSeen) /
                         static_cast<double>(std::max<long>(State.iterations(), 1)));
}

// The floor: the same shape (the worker asks, the main thread runs the method and answers, the
// worker waits for the answer), with nothing but one mutex and two condition variables. Both
// sides sleep at once.
void CondVarPingPong(benchmark::State& State) {
  const long Batch = Sizes().RoundTripBatch;
  TCorePair Cores;
  while (State.KeepRunningBatch(Batch)) {
    std::mutex Lock;
    std::condition_variable AskedChanged, AnsweredChanged;
    bool Asked = false, Answered = false;
    double Elapsed = 0;
    std::thread Worker([&] {
      Cores.PinWorker();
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
      Cores.NoteWorker();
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
    Cores.NoteMain();
    Worker.join();
    State.SetIterationTime(Elapsed);
  }
  Cores.Report(State);
}

void Pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Waits with C++20 atomic wait until Value holds Wanted.
void AtomicWait(TWaitWord& Word, std::uint32_t Wanted) {
  for (std::uint32_t Seen; (Seen = Word.Value.load(std::memory_order_acquire)) != Wanted;)
    Word.Value.wait(Seen, std::memory_order_acquire);
}

void AtomicSignal(TWaitWord& Word, std::uint32_t Value) {
  Word.Value.store(Value, std::memory_order_release);
  Word.Value.notify_one();
}

// The hand-over on two words, no lock: the worker asks, the main thread runs nothing and
// answers. The worker waits with WorkerWait, the main thread with MainWait, and each side hands
// over with Signal. Both sides on the pair's cores (TCorePair).
template <void (*WorkerWait)(TWaitWord&, std::uint32_t),
          void (*MainWait)(TWaitWord&, std::uint32_t), void (*Signal)(TWaitWord&, std::uint32_t)>
void CounterPingPong(benchmark::State& State) {
  const long Batch = Sizes().RoundTripBatch;
  SameWaitSleeps.store(0);
  TCorePair Cores;
  while (State.KeepRunningBatch(Batch)) {
    // Each word on a cache line of its own (TWaitWord), so that nothing else written nearby
    // (Elapsed, the thread's bookkeeping) takes the line away from a spinning reader.
    TWaitWord Asked, Answered;
    std::latch Started(1);
    double Elapsed = 0;
    std::thread Worker([&] {
      Cores.PinWorker();
      // Both sides awake when the timing starts: else the main thread's first wait spans the
      // thread's start and sleeps, and the batch starts with a wake-up. The main thread waits
      // for the start asleep, so that a worker made on its core gets to run at once.
      Started.count_down();
      while (Answered.Value.load(std::memory_order_acquire) == 0) Pause();
      const auto Start = Clock::now();
      for (std::uint32_t I = 1; I <= static_cast<std::uint32_t>(Batch); ++I) {
        Signal(Asked, I + 1);
        WorkerWait(Answered, I + 1);
      }
      Elapsed = Seconds(Clock::now() - Start);
      Cores.NoteWorker();
    });
    Started.wait();
    Answered.Value.store(1, std::memory_order_release);  // the start, untimed; then the batch
    for (std::uint32_t I = 1; I <= static_cast<std::uint32_t>(Batch); ++I) {
      MainWait(Asked, I + 1);
      Nothing();
      Signal(Answered, I + 1);
    }
    Cores.NoteMain();
    Worker.join();
    State.SetIterationTime(Elapsed);
  }
  Cores.Report(State);
}

// The floor with C++20 atomic wait/notify (libstdc++ polls briefly before its sleep).
void AtomicPingPong(benchmark::State& State) {
  CounterPingPong<&AtomicWait, &AtomicWait, &AtomicSignal>(State);
}

// Each side waits as its side of the synchronize queue does (WaitAsQueueWorker,
// WaitAsQueueMain): spinning when the spin is on, the worker's poll when it is off.
void SameWaitPingPong(benchmark::State& State) {
  CounterPingPong<&WaitAsQueueWorker, &WaitAsQueueMain, &SignalAnnounced>(State);
  // Per thousand round trips; each round trip has two waits.
  State.counters["sleeps_per_1k"] = benchmark::Counter(
      1e3 * static_cast<double>(SameWaitSleeps.load()) / static_cast<double>(State.iterations()));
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
      Threads.push_back(new TRequestLoop(PerWorker, Safe, Ready, Go));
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
  Register("rt/samewait_pingpong", SameWaitPingPong);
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
