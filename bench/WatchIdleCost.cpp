// watch-idle-cost: what the freeze watch (TFreezeWatch) costs a program that sits idle: the CPU
// time of this process over a span with nothing to do, first without the watch, then with it
// (its default options), and the context switches, one line each.
//
//   watch-idle-cost [SECONDS]     each span SECONDS long, 10 unless given (1 to 3600)
//
// Run it from the release build: build/release/bench/watch-idle-cost. The watch's cost is that
// of its thread's wake-ups; nothing else runs.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "safesync/watch/FreezeWatch.h"

namespace {

struct TUse {
  double CpuUs;
  long Switches;
};

TUse UseNow() {
  rusage U{};
  ::getrusage(RUSAGE_SELF, &U);
  const auto Us = [](const timeval& T) {
    return static_cast<double>(T.tv_sec) * 1e6 + static_cast<double>(T.tv_usec);
  };
  return {Us(U.ru_utime) + Us(U.ru_stime), U.ru_nvcsw + U.ru_nivcsw};
}

void MeasureIdle(const char* What, int Seconds, bool Watched) {
  std::optional<safesync::TFreezeWatch> Watch;
  if (Watched) Watch.emplace();
  const TUse Before = UseNow();
  std::this_thread::sleep_for(std::chrono::seconds(Seconds));
  const TUse After = UseNow();
  const double Cpu = After.CpuUs - Before.CpuUs;
  std::printf("%-13s %9.0f us CPU in %d s: %.4f %% of one core, %ld context switches\n", What, Cpu,
              Seconds, Cpu / (Seconds * 1e4), After.Switches - Before.Switches);
  std::fflush(stdout);
}

}  // namespace

int main(int Argc, char** Argv) {
  int Seconds = 10;
  if (Argc == 2) {
    char* End = nullptr;
    const long N = std::strtol(Argv[1], &End, 10);
    if (*Argv[1] == '\0' || *End != '\0' || N < 1 || N > 3600)
      Seconds = 0;
    else
      Seconds = static_cast<int>(N);
  }
  if (Argc > 2 || Seconds == 0) {
    std::fprintf(stderr, "usage: watch-idle-cost [SECONDS, 1 to 3600]\n");
    return 2;
  }
  MeasureIdle("without watch", Seconds, false);
  MeasureIdle("with watch", Seconds, true);
  return 0;
}
