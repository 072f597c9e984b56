// deadlock-bench: what a synchronized call costs, next to its floor and next to Qt's own way,
// all in one run. Google Benchmark's flags apply (--benchmark_filter, --benchmark_out, ...);
// `--smoke` runs every benchmark once, small, as a check that they all still work; `--no-spin`
// turns every spin of the thread layer off for the whole run, so that its waits sleep at once,
// as the references that sleep at once do.
//
// Every benchmark body runs on this process's main thread: the one that ran start-up, and so
// the one that services the synchronize queue.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Harness.h"
#include "platform/threads/TestingHooks.h"

using namespace safesync;

int main(int Argc, char** Argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  bench::InstallThreadObserver();  // no thread is running yet
  if (Argc >= 2 && std::strcmp(Argv[1], "--child") == 0) return bench::RunChild(Argc, Argv);

  int Kept = 1;
  for (int I = 1; I < Argc; ++I) {
    if (std::strcmp(Argv[I], "--smoke") == 0) {
      bench::UseSmokeSizes();
    } else if (std::strncmp(Argv[I], "--click-pairs=", 14) == 0) {
      if (!bench::UseClickPairs(Argv[I] + 14)) {
        std::fprintf(stderr,
                     "deadlock-bench: --click-pairs: expected counts from 1 to 10000, "
                     "comma-separated (at most 16), got '%s'\n",
                     Argv[I] + 14);
        return 2;
      }
    } else if (std::strcmp(Argv[I], "--no-spin") == 0) {
      // For the rest of the process, set before any thread is made.
      [[maybe_unused]] static const auto* const NoSpin =
          new sync_testing::TScopedSpinLimit(std::chrono::nanoseconds(0));
    } else {
      Argv[Kept++] = Argv[I];
    }
  }
  Argc = Kept;
  Argv[Argc] = nullptr;

  bench::RegisterMachineCosts();
  bench::RegisterRoundTrips();
  bench::RegisterLoopRoundTrips();
  bench::RegisterContention();
  bench::RegisterClicks();
  bench::RegisterProcessMeasurements();

  benchmark::Initialize(&Argc, Argv);
  if (benchmark::ReportUnrecognizedArguments(Argc, Argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
