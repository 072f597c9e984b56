// A click of the safe button, from the start of the handler to the moment the last thread of
// its pairs is freed, the main thread in the real message loop; next to two floors:
//   - the Sleep floor: one Sleep(1) per pair, in a row, on the main thread (each pair's target
//     asks the main thread for exactly that, and the main thread can run only one at a time);
//   - the physical floor: what a click cannot do without, done with nothing else (see
//     PhysicalFloor below): the same threads, the same sleeps, the same hand-overs.
// Each also reports its peak resident size over the click, per pair.
//
// Ten pairs go through the window's own handler; other counts through StartSafePairs, which is
// the same loop with another count.
#include <pthread.h>
#include <semaphore.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "Harness.h"
#include "demo/DeadlockForm.h"
#include "demo/DemoThreads.h"
#include "platform/threads/Sleep.h"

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

// --- the physical floor ---------------------------------------------------------------------
//
// The click with everything taken away that it could do without: two threads a pair, made and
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
    std::fprintf(stderr, "deadlock-bench: physical floor: cannot make a thread\n");
    std::abort();
  }
}

// One click of the physical floor; returns its seconds.
double PhysicalFloorClick(int Pairs, const pthread_attr_t* Attributes) {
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

void PhysicalFloor(benchmark::State& State, int Pairs) {
  pthread_attr_t Attributes;
  pthread_attr_init(&Attributes);
  pthread_attr_setstacksize(&Attributes, kClickStackBytes);
  TPeakSum Peak;
  for (auto _ : State) {
    Peak.Start();
    State.SetIterationTime(PhysicalFloorClick(Pairs, &Attributes));
    Peak.Stop();
  }
  pthread_attr_destroy(&Attributes);
  Peak.Report(State, Pairs);
}

}  // namespace

void RegisterClicks() {
  for (const int Pairs : Sizes().ClickPairs) {
    const std::string N = std::to_string(Pairs);
    Register(
        "click/sleep_floor/" + N, [Pairs](benchmark::State& S) { SleepFloor(S, Pairs); },
        benchmark::kMillisecond);
    Register(
        "click/physical_floor/" + N, [Pairs](benchmark::State& S) { PhysicalFloor(S, Pairs); },
        benchmark::kMillisecond);
    Register(
        "click/safe_pairs/" + N, [Pairs](benchmark::State& S) { SafeClick(S, Pairs); },
        benchmark::kMillisecond);
  }
}

}  // namespace bench
