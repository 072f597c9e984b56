// A click of the safe button, from the start of the handler to the moment the last thread of
// its pairs is freed, the main thread in the real message loop; next to three floors:
//   - the Sleep floor: one Sleep(1) per pair, in a row, on the main thread (each pair's target
//     asks the main thread for exactly that, and the main thread can run only one at a time);
//   - the true floor: a lower bound of the click (see TrueFloor below): the same thread
//     creations, sleeps and hand-overs, with everything overlapped that the click's own order
//     of events lets overlap, and nothing else;
//   - the serial floor: the same pieces, each pair's wake-up, end and join put in series before
//     the next pair's sleep (see SerialFloor below). It is not a lower bound; it shows what the
//     pieces cost when nothing overlaps.
// Each also reports its peak resident size over the click, per pair.
//
// Ten pairs go through the window's own handler; other counts through StartSafePairs, which is
// the same loop with another count.
#include <linux/futex.h>
#include <pthread.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "Harness.h"
#include "demo/DeadlockForm.h"
#include "demo/DemoThreads.h"
#include "safesync/Sleep.h"

using namespace safesync;

namespace bench {
namespace {

// The stack size the demo's thread classes ask for.
constexpr std::size_t kClickStackBytes = kDemoThreadStackSize;

// Peak resident size over each click, less the size before it, and the context switches of
// the click (every sleep of a thread is one), summed over the clicks; reported per pair.
struct TPeakSum {
  double Kb = 0;
  double Switches = 0;
  long Before = 0;
  long SwitchesBefore = 0;
  void Start() {
    ResetPeakResident();
    Before = ResidentKb();
    SwitchesBefore = ContextSwitches();
  }
  void Stop() {
    Switches += static_cast<double>(ContextSwitches() - SwitchesBefore);
    Kb += static_cast<double>(PeakResidentKb() - Before);
  }
  void Report(benchmark::State& State, int Pairs) const {
    if (State.iterations() == 0) return;
    const double PerPair = 1 / static_cast<double>(State.iterations()) / static_cast<double>(Pairs);
    State.counters["peak_kb_per_pair"] = Kb * PerPair;
    State.counters["switches_per_pair"] = Switches * PerPair;
  }
};

struct TClickRun {
  benchmark::State& State;
  int Pairs;
  double HandlerSeconds = 0;
  TPeakSum Peak;
};

// Main thread, inside the loop: times the next click, or ends the loop.
void NextClick(TClickRun& Run) {
  if (!Run.State.KeepRunning()) {
    Application->Terminate();
    return;
  }
  TClickWatch& Watch = ClickWatch();
  Watch.Arm(2L * Run.Pairs, [&Run] {
    Run.State.SetIterationTime(Seconds(ClickWatch().End - ClickWatch().Start));
    Run.Peak.Stop();
    NextClick(Run);
  });
  Run.Peak.Start();
  Watch.Start = Clock::now();
  if (Run.Pairs == TForm1::kPairsPerClick) {
    Form1->btnNoDeadlockClick(Form1->btnNoDeadlock);
  } else {
    StartSafePairs(Run.Pairs);
  }
  Run.HandlerSeconds += Seconds(Clock::now() - Watch.Start);
}

void SafeClick(benchmark::State& State, int Pairs) {
  TClickRun Run{State, Pairs, 0, {}};
  RunWindowLoop([&Run] { NextClick(Run); });
  // How long the handler itself took (making and resuming the threads), per click, in ms.
  State.counters["handler_ms"] =
      benchmark::Counter(1e3 * Run.HandlerSeconds, benchmark::Counter::kAvgIterations);
  Run.Peak.Report(State, Pairs);
}

void SleepFloor(benchmark::State& State, int Pairs) {
  for (auto _ : State) {
    const auto Start = Clock::now();
    for (int I = 0; I < Pairs; ++I) Sleep(1);
    State.SetIterationTime(Seconds(Clock::now() - Start));
  }
}

// --- the serial floor -----------------------------------------------------------------------
//
// The click's pieces in series: two threads a pair, made and
// started one after another on the main thread with the stack size the demo's classes use; each
// thread hands the main thread one request and waits for its answer (a POSIX semaphore each
// way); the main thread serves them pair by pair: the target's request is one Sleep(1), the
// source's is to join the target (what WaitForTarget and Free do); a source ends on its own and
// detaches itself (what FreeOnTerminate does). No synchronize queue, no gate, no message loop.
// Timed from the first creation to the last act of the last source, as the click is timed to
// the freeing of its last thread.
struct TFloorClick;

struct TFloorThread {
  pthread_t Id{};
  sem_t Asked{};
  sem_t Answered{};
  TFloorClick* Click = nullptr;
  bool Source = false;
};

struct TFloorClick {
  std::unique_ptr<TFloorThread[]> Threads;  // target, source, target, source, ...
  std::atomic<int> SourcesLeft{0};
  Clock::time_point End;
  sem_t Done{};
};

void* FloorThreadProc(void* Arg) {
  auto* Self = static_cast<TFloorThread*>(Arg);
  sem_post(&Self->Asked);
  while (sem_wait(&Self->Answered) != 0) {
  }
  if (!Self->Source) return nullptr;
  TFloorClick* Click = Self->Click;
  pthread_detach(pthread_self());
  if (Click->SourcesLeft.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    Click->End = Clock::now();
    sem_post(&Click->Done);
  }
  return nullptr;
}

void Await(sem_t& Semaphore) {
  while (sem_wait(&Semaphore) != 0) {
  }
}

void StartFloorThread(TFloorThread& Thread, const pthread_attr_t* Attributes) {
  if (pthread_create(&Thread.Id, Attributes, &FloorThreadProc, &Thread) != 0) {
    std::fprintf(stderr, "deadlock-bench: floor: cannot make a thread\n");
    std::abort();
  }
}

// One click of the serial floor; returns its seconds.
double SerialFloorClick(int Pairs, const pthread_attr_t* Attributes) {
  TFloorClick Click;
  const int Threads = 2 * Pairs;
  Click.Threads = std::make_unique<TFloorThread[]>(static_cast<std::size_t>(Threads));
  Click.SourcesLeft.store(Pairs);
  sem_init(&Click.Done, 0, 0);
  for (int I = 0; I < Threads; ++I) {
    TFloorThread& T = Click.Threads[static_cast<std::size_t>(I)];
    sem_init(&T.Asked, 0, 0);
    sem_init(&T.Answered, 0, 0);
    T.Click = &Click;
    T.Source = (I % 2) == 1;
  }
  const auto Start = Clock::now();
  for (int I = 0; I < Threads; ++I)
    StartFloorThread(Click.Threads[static_cast<std::size_t>(I)], Attributes);
  for (int Pair = 0; Pair < Pairs; ++Pair) {
    TFloorThread& Target = Click.Threads[2 * static_cast<std::size_t>(Pair)];
    TFloorThread& Source = Click.Threads[2 * static_cast<std::size_t>(Pair) + 1];
    Await(Target.Asked);
    Sleep(1);
    sem_post(&Target.Answered);
    Await(Source.Asked);
    pthread_join(Target.Id, nullptr);
    sem_post(&Source.Answered);
  }
  Await(Click.Done);
  const double Elapsed = Seconds(Click.End - Start);
  for (int I = 0; I < Threads; ++I) {
    sem_destroy(&Click.Threads[static_cast<std::size_t>(I)].Asked);
    sem_destroy(&Click.Threads[static_cast<std::size_t>(I)].Answered);
  }
  sem_destroy(&Click.Done);
  return Elapsed;
}

void SerialFloor(benchmark::State& State, int Pairs) {
  pthread_attr_t Attributes;
  pthread_attr_init(&Attributes);
  pthread_attr_setstacksize(&Attributes, kClickStackBytes);
  TPeakSum Peak;
  for (auto _ : State) {
    Peak.Start();
    State.SetIterationTime(SerialFloorClick(Pairs, &Attributes));
    Peak.Stop();
  }
  pthread_attr_destroy(&Attributes);
  Peak.Report(State, Pairs);
}

// --- the true floor -------------------------------------------------------------------------
//
// A lower bound of the click: what it cannot do without, in the best order its own protocol
// can reach, and nothing else.
//   1. The main thread makes the 2N threads one after another: the handler makes them all
//      before the loop serves a single request.
//   2. It runs the N targets' Sleep(1) one after another and answers each target as its sleep
//      ends (a click can serve in this order: a source's WaitForTarget serves the queue while
//      it waits, so the next target's sleep may run before the first source's wait ends).
//   3. It serves the sources: joins each target (all but the last have ended while it slept)
//      and answers the source.
//   4. The click is over when the last source has ended.
// Everything else overlaps with the main thread: a target's wake-up, end and exit run during
// the next sleep, and the sources end side by side. The threads get stacks made once, outside
// the timing (pthread_attr_setstack), so no creation pays for a stack; each hand-over is a
// POSIX semaphore, a futex word whose waiter sleeps at once, the cheapest a wake-up of a
// sleeping thread gets. Every thread is joined before its stack is handed out again.
class TStackPool {
 public:
  TStackPool() = default;
  TStackPool(const TStackPool&) = delete;
  TStackPool& operator=(const TStackPool&) = delete;
  ~TStackPool() {
    for (void* Region : FRegions) munmap(Region, RegionBytes());
  }
  // At least `Count` stacks, each above a guard page; outside the timing.
  void Reserve(std::size_t Count) {
    while (FRegions.size() < Count) {
      void* Region = mmap(nullptr, RegionBytes(), PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
      if (Region == MAP_FAILED || mprotect(Region, GuardBytes(), PROT_NONE) != 0) {
        std::fprintf(stderr, "deadlock-bench: true floor: cannot map a stack\n");
        std::abort();
      }
      FRegions.push_back(Region);
    }
  }
  void* Stack(std::size_t Index) const {
    return static_cast<char*>(FRegions[Index]) + GuardBytes();
  }
  static std::size_t StackBytes() { return kClickStackBytes; }

 private:
  static std::size_t GuardBytes() { return static_cast<std::size_t>(sysconf(_SC_PAGESIZE)); }
  static std::size_t RegionBytes() { return GuardBytes() + StackBytes(); }
  std::vector<void*> FRegions;
};

void* TrueFloorThreadProc(void* Arg) {
  auto* Self = static_cast<TFloorThread*>(Arg);
  sem_post(&Self->Asked);
  Await(Self->Answered);
  TFloorClick* Click = Self->Click;
  if (Self->Source && Click->SourcesLeft.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    Click->End = Clock::now();
    sem_post(&Click->Done);
  }
  return nullptr;
}

void StartOnOwnStack(TFloorThread& Thread, void* Stack) {
  pthread_attr_t Attributes;
  pthread_attr_init(&Attributes);
  pthread_attr_setstack(&Attributes, Stack, TStackPool::StackBytes());
  const int Error = pthread_create(&Thread.Id, &Attributes, &TrueFloorThreadProc, &Thread);
  pthread_attr_destroy(&Attributes);
  if (Error != 0) {
    std::fprintf(stderr, "deadlock-bench: true floor: cannot make a thread\n");
    std::abort();
  }
}

// One click of the true floor; returns its seconds. Every thread has been joined on return.
double TrueFloorClick(int Pairs, const TStackPool& Stacks) {
  TFloorClick Click;
  const auto Threads = 2 * static_cast<std::size_t>(Pairs);
  Click.Threads = std::make_unique<TFloorThread[]>(Threads);
  Click.SourcesLeft.store(Pairs);
  sem_init(&Click.Done, 0, 0);
  for (std::size_t I = 0; I < Threads; ++I) {
    TFloorThread& T = Click.Threads[I];
    sem_init(&T.Asked, 0, 0);
    sem_init(&T.Answered, 0, 0);
    T.Click = &Click;
    T.Source = (I % 2) == 1;
  }
  auto Target = [&Click](int Pair) -> TFloorThread& {
    return Click.Threads[2 * static_cast<std::size_t>(Pair)];
  };
  auto Source = [&Click](int Pair) -> TFloorThread& {
    return Click.Threads[2 * static_cast<std::size_t>(Pair) + 1];
  };
  const auto Start = Clock::now();
  for (std::size_t I = 0; I < Threads; ++I) StartOnOwnStack(Click.Threads[I], Stacks.Stack(I));
  for (int Pair = 0; Pair < Pairs; ++Pair) {
    Await(Target(Pair).Asked);
    Sleep(1);
    sem_post(&Target(Pair).Answered);
  }
  for (int Pair = 0; Pair < Pairs; ++Pair) {
    Await(Source(Pair).Asked);
    pthread_join(Target(Pair).Id, nullptr);
    sem_post(&Source(Pair).Answered);
  }
  Await(Click.Done);
  const double Elapsed = Seconds(Click.End - Start);
  for (int Pair = 0; Pair < Pairs; ++Pair) pthread_join(Source(Pair).Id, nullptr);
  for (std::size_t I = 0; I < Threads; ++I) {
    sem_destroy(&Click.Threads[I].Asked);
    sem_destroy(&Click.Threads[I].Answered);
  }
  sem_destroy(&Click.Done);
  return Elapsed;
}

void TrueFloor(benchmark::State& State, int Pairs) {
  TStackPool Stacks;
  Stacks.Reserve(2 * static_cast<std::size_t>(Pairs));
  TPeakSum Peak;
  for (auto _ : State) {
    Peak.Start();
    State.SetIterationTime(TrueFloorClick(Pairs, Stacks));
    Peak.Stop();
  }
  Peak.Report(State, Pairs);
}

// --- bare starts: the handler's reference ---------------------------------------------------
//
// What the handler's 2N thread starts cost with nothing of ours: 2N pthread_create in a row on
// the main thread, on stacks of the click's size mapped once outside the timing (as the thread
// layer's stack cache hands them out), each thread staying alive, asleep on a word of its own,
// until the last one has been made, as the click's threads are while the handler runs. Timed
// from the first creation to the last; the threads are let go and joined outside the timing.
// `us_per_thread` is the time over 2N; `futex_slots` the process's futex hash as it ran (0: the
// global hash, else the slots of its private one).
struct TBareThread {
  pthread_t Id{};
  std::atomic<std::uint32_t> Go{0};
};

void* BareThreadProc(void* Arg) {
  auto* Self = static_cast<TBareThread*>(Arg);
  while (Self->Go.load() == 0) {
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&Self->Go), FUTEX_WAIT_PRIVATE, 0, nullptr,
            nullptr, 0);
  }
  return nullptr;
}

double BareStartsOnce(std::size_t Threads, const TStackPool& Stacks) {
  const std::unique_ptr<TBareThread[]> Bare(new TBareThread[Threads]);
  pthread_attr_t Attributes;
  pthread_attr_init(&Attributes);
  const auto Start = Clock::now();
  for (std::size_t I = 0; I < Threads; ++I) {
    pthread_attr_setstack(&Attributes, Stacks.Stack(I), TStackPool::StackBytes());
    if (pthread_create(&Bare[I].Id, &Attributes, &BareThreadProc, &Bare[I]) != 0) {
      std::fprintf(stderr, "deadlock-bench: bare starts: cannot make a thread\n");
      std::abort();
    }
  }
  const double Elapsed = Seconds(Clock::now() - Start);
  pthread_attr_destroy(&Attributes);
  for (std::size_t I = 0; I < Threads; ++I) {
    Bare[I].Go.store(1);
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&Bare[I].Go), FUTEX_WAKE_PRIVATE, 1,
            nullptr, nullptr, 0);
  }
  for (std::size_t I = 0; I < Threads; ++I) pthread_join(Bare[I].Id, nullptr);
  return Elapsed;
}

void BareStarts(benchmark::State& State, int Pairs) {
  const auto Threads = 2 * static_cast<std::size_t>(Pairs);
  TStackPool Stacks;
  Stacks.Reserve(Threads);
  double Sum = 0;
  for (auto _ : State) {
    const double Elapsed = BareStartsOnce(Threads, Stacks);
    Sum += Elapsed;
    State.SetIterationTime(Elapsed);
  }
  if (State.iterations() == 0) return;
  State.counters["us_per_thread"] =
      1e6 * Sum / static_cast<double>(State.iterations()) / static_cast<double>(Threads);
  State.counters["futex_slots"] = prctl(78 /* PR_FUTEX_HASH */, 2 /* GET_SLOTS */, 0, 0, 0);
}

}  // namespace

void RegisterClicks() {
  for (const int Pairs : Sizes().ClickPairs) {
    const std::string N = std::to_string(Pairs);
    Register(
        "click/sleep_floor/" + N, [Pairs](benchmark::State& S) { SleepFloor(S, Pairs); },
        benchmark::kMillisecond);
    Register(
        "click/true_floor/" + N, [Pairs](benchmark::State& S) { TrueFloor(S, Pairs); },
        benchmark::kMillisecond);
    Register(
        "click/serial_floor/" + N, [Pairs](benchmark::State& S) { SerialFloor(S, Pairs); },
        benchmark::kMillisecond);
    // Before the click: its stacks are unmapped again by then, and the cache's kept ones may
    // not be mapped yet (each stack is two of the process's at most 65,530 mappings).
    Register(
        "click/bare_starts/" + N, [Pairs](benchmark::State& S) { BareStarts(S, Pairs); },
        benchmark::kMillisecond);
    Register(
        "click/safe_pairs/" + N, [Pairs](benchmark::State& S) { SafeClick(S, Pairs); },
        benchmark::kMillisecond);
  }
}

}  // namespace bench
