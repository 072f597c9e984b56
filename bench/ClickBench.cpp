// A click of the safe button, from the start of the handler to the moment the last thread of
// its pairs is freed, the main thread in the real message loop; next to the floor of the same
// click: one Sleep(1) per pair, in a row, on the main thread (each pair's target asks the main
// thread for exactly that, and the main thread can run only one at a time).
//
// Ten pairs go through the window's own handler; other counts through StartSafePairs, which is
// the same loop with another count.
#include "Harness.h"
#include "demo/DeadlockForm.h"
#include "platform/threads/Sleep.h"

namespace bench {
namespace {

// Main thread, inside the loop: times the next click, or ends the loop.
void NextClick(benchmark::State& State, int Pairs, double& HandlerSeconds) {
  if (!State.KeepRunning()) {
    Application->Terminate();
    return;
  }
  TClickWatch& Watch = ClickWatch();
  Watch.Arm(2L * Pairs, [&State, Pairs, &HandlerSeconds] {
    State.SetIterationTime(Seconds(ClickWatch().End - ClickWatch().Start));
    NextClick(State, Pairs, HandlerSeconds);
  });
  Watch.Start = Clock::now();
  if (Pairs == TForm1::kPairsPerClick) {
    Form1->btnNoDeadlockClick(Form1->btnNoDeadlock);
  } else {
    StartSafePairs(Pairs);
  }
  HandlerSeconds += Seconds(Clock::now() - Watch.Start);
}

void SafeClick(benchmark::State& State, int Pairs) {
  double HandlerSeconds = 0;
  RunWindowLoop([&State, Pairs, &HandlerSeconds] { NextClick(State, Pairs, HandlerSeconds); });
  // How long the handler itself took (making and resuming the threads), per click, in ms.
  State.counters["handler_ms"] =
      benchmark::Counter(1e3 * HandlerSeconds, benchmark::Counter::kAvgIterations);
}

void SleepFloor(benchmark::State& State, int Pairs) {
  for (auto _ : State) {
    const auto Start = Clock::now();
    for (int I = 0; I < Pairs; ++I) Sleep(1);
    State.SetIterationTime(Seconds(Clock::now() - Start));
  }
}

}  // namespace

void RegisterClicks() {
  for (const int Pairs : Sizes().ClickPairs) {
    const std::string N = std::to_string(Pairs);
    Register(
        "click/sleep_floor/" + N, [Pairs](benchmark::State& S) { SleepFloor(S, Pairs); },
        benchmark::kMillisecond);
    Register(
        "click/safe_pairs/" + N, [Pairs](benchmark::State& S) { SafeClick(S, Pairs); },
        benchmark::kMillisecond);
  }
}

}  // namespace bench
