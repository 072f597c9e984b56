// watch-click-cost: what the freeze watch (TFreezeWatch) costs a program that never freezes, and
// whether it ever reports one: safe clicks of the window (its safe button's own handler, ten pairs
// a click, in the real message loop), one after another, each once the last thread of the one
// before has been freed; with a watch, or without one for the reference.
//
//   watch-click-cost [--watchdog MS] CLICKS
//
//   --watchdog MS   a TFreezeWatch with that watchdog time (10 to 60000 ms) for the whole run;
//                   without it, no watch
//   CLICKS          1 to 1000000
//
// Prints one line: the clicks, the wall time and CPU time of the whole run (every thread of the
// process, the watch's included) and each per click, and how many freezes the watch reported.
// Exit status: 0; 1 when the watch reported a freeze (this program never freezes, so any report
// is false); 2 for a bad command line. Run it from the release build, pinned to the same cores
// with and without the watch (docs/library.md).
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "Harness.h"
#include "demo/DeadlockForm.h"
#include "safesync/watch/FreezeWatch.h"

using namespace safesync;

namespace {

struct TRun {
  long Clicks = 0;
  long Done = 0;
  std::optional<std::chrono::milliseconds> Watchdog;
};

std::atomic<long> FreezeReports{0};

double CpuSeconds() {
  rusage U{};
  ::getrusage(RUSAGE_SELF, &U);
  const auto S = [](const timeval& T) {
    return static_cast<double>(T.tv_sec) + static_cast<double>(T.tv_usec) * 1e-6;
  };
  return S(U.ru_utime) + S(U.ru_stime);
}

// Main thread, inside the loop: the next click, or the end of the loop after the last.
void NextClick(TRun& Run) {
  if (Run.Done == Run.Clicks) {
    Application->Terminate();
    return;
  }
  ++Run.Done;
  bench::ClickWatch().Arm(2L * TForm1::kPairsPerClick, [&Run] { NextClick(Run); });
  Form1->btnNoDeadlockClick(Form1->btnNoDeadlock);
}

// A whole number from Low to High, or nothing.
std::optional<long> Count(const char* Text, long Low, long High) {
  char* End = nullptr;
  const long N = std::strtol(Text, &End, 10);
  if (*Text == '\0' || *End != '\0' || N < Low || N > High) return std::nullopt;
  return N;
}

std::optional<TRun> ParseArguments(int Argc, char** Argv) {
  TRun Run;
  int I = 1;
  if (Argc == 4 && std::strcmp(Argv[1], "--watchdog") == 0) {
    const std::optional<long> Ms = Count(Argv[2], 10, 60000);
    if (!Ms) return std::nullopt;
    Run.Watchdog = std::chrono::milliseconds(*Ms);
    I = 3;
  }
  if (I + 1 != Argc) return std::nullopt;
  const std::optional<long> Clicks = Count(Argv[I], 1, 1000000);
  if (!Clicks) return std::nullopt;
  Run.Clicks = *Clicks;
  return Run;
}

}  // namespace

int main(int Argc, char** Argv) {
  std::optional<TRun> Parsed = ParseArguments(Argc, Argv);
  if (!Parsed) {
    std::fprintf(stderr,
                 "usage: watch-click-cost [--watchdog MS, 10 to 60000] CLICKS, 1 to 1000000\n");
    return 2;
  }
  TRun& Run = *Parsed;
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  bench::InstallThreadObserver();  // no thread is running yet
  std::optional<TFreezeWatch> Watch;
  if (Run.Watchdog)
    Watch.emplace(TFreezeWatchOptions{.Watchdog = *Run.Watchdog,
                                      .OnFreeze = [](const TFreezeReport&) { ++FreezeReports; }});
  const double CpuBefore = CpuSeconds();
  const auto Start = bench::Clock::now();
  bench::RunWindowLoop([&Run] { NextClick(Run); });
  const double Wall = bench::Seconds(bench::Clock::now() - Start);
  const double Cpu = CpuSeconds() - CpuBefore;
  const auto PerClick = [&Run](double Seconds) {
    return 1e3 * Seconds / static_cast<double>(Run.Clicks);
  };
  std::printf(
      "%s: %ld safe clicks of %d pairs in %.3f s wall, %.3f s CPU: %.4f ms wall and "
      "%.4f ms CPU a click; freeze reports: %ld\n",
      Run.Watchdog ? ("watchdog " + std::to_string(Run.Watchdog->count()) + " ms").c_str()
                   : "no watch",
      Run.Clicks, TForm1::kPairsPerClick, Wall, Cpu, PerClick(Wall), PerClick(Cpu),
      FreezeReports.load());
  std::fflush(stdout);
  return FreezeReports.load() == 0 ? 0 : 1;
}
