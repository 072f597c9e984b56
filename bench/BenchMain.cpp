// deadlock-bench: what a synchronized call costs, next to its floor and next to Qt's own way,
// all in one run. Google Benchmark's flags apply (--benchmark_filter, --benchmark_out, ...);
// `--smoke` runs every benchmark once, small, as a check that they all still work; `--no-spin`
// turns every spin of the thread layer off for the whole run (the worker's brief poll before it
// sleeps for its answer stays: the same-wait references make it too). `--futex-hash SLOTS` puts the
// process on a futex hash of its own with SLOTS slots (a power of two), or on the system's global
// hash for 0, before any thread is made (Linux 6.16 and later): a measurement of what the hash
// costs, nothing more.
//
// Every benchmark body runs on this process's main thread: the one that ran start-up, and so
// the one that services the synchronize queue.
#include <sys/prctl.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Harness.h"
#include "platform/threads/Futex.h"
#include "platform/threads/TestingHooks.h"

using namespace safesync;

namespace {

// From the kernel's prctl.h (6.16), which the system's headers may predate.
constexpr int kPrFutexHash = 78;
constexpr int kPrFutexHashSetSlots = 1;

// Sets the futex hash; false (with a line on standard error) for a bad value or a kernel that
// refuses. Before any thread is made.
bool SetFutexHash(const char* Text) {
  char* End = nullptr;
  errno = 0;
  const unsigned long Slots = std::strtoul(Text, &End, 10);
  if (errno != 0 || End == Text || *End != '\0' || Slots > (1UL << 20) ||
      (Slots & (Slots - 1)) != 0) {
    std::fprintf(stderr, "deadlock-bench: --futex-hash %s: not 0 or a power of two up to 2^20\n",
                 Text);
    return false;
  }
  // The thread layer asks for the global hash once, before its first thread: asked here first,
  // so that the hash set next is the one the benchmarks run on.
  sync_internal::UseGlobalFutexHash();
  if (prctl(kPrFutexHash, kPrFutexHashSetSlots, Slots, 0, 0) != 0) {
    std::fprintf(stderr, "deadlock-bench: --futex-hash %s: the kernel refuses: %s\n", Text,
                 std::strerror(errno));
    return false;
  }
  return true;
}

}  // namespace

int main(int Argc, char** Argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  bench::InstallThreadObserver();  // no thread is running yet
  if (Argc >= 2 && std::strcmp(Argv[1], "--child") == 0) return bench::RunChild(Argc, Argv);

  int Kept = 1;
  for (int I = 1; I < Argc; ++I) {
    if (std::strcmp(Argv[I], "--smoke") == 0) {
      bench::UseSmokeSizes();
    } else if (std::strcmp(Argv[I], "--futex-hash") == 0) {
      if (I + 1 >= Argc) {
        std::fprintf(stderr, "deadlock-bench: --futex-hash needs a number of slots\n");
        return 1;
      }
      if (!SetFutexHash(Argv[++I])) return 1;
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
          new testing_internal::TScopedSpinLimit(std::chrono::nanoseconds(0));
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
