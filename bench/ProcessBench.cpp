// What a window costs when nothing happens, and what the safe button costs in memory, each in a
// process of its own (this program again, with `--child`), so that nothing else this program
// has done shows up in the numbers.
//
//   --child idle <settle s> <window s>     the window, idle
//   --child frozen <settle s> <window s>   the window after a forced plain freeze
//   --child memory <clicks> <clicks>...    safe clicks one after another; the resident size
//                                          after each of the given numbers of clicks
//
// The CPU children print "measuring" as their window starts and "cpu_seconds=<s> wall_seconds=<s>"
// (getrusage of the whole process) as it ends; the parent also reads the child's utime and stime
// from /proc/<pid>/stat at the same two moments. The frozen child first prints "frozen" once the
// main thread is seen waiting for a thread whose request is held behind it.
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "Harness.h"
#include "demo/DeadlockForm.h"
#include "demo/DemoThreads.h"
#include "safesync/Diagnostics.h"
#include "safesync/SyncQueue.h"

using namespace safesync;

namespace bench {
namespace {

using namespace std::chrono_literals;

double ProcessCpuSeconds() {
  rusage Usage{};
  getrusage(RUSAGE_SELF, &Usage);
  auto Of = [](const timeval& T) {
    return static_cast<double>(T.tv_sec) + 1e-6 * static_cast<double>(T.tv_usec);
  };
  return Of(Usage.ru_utime) + Of(Usage.ru_stime);
}

// utime + stime of a process, in seconds, from /proc/<pid>/stat (clock-tick resolution).
double StatCpuSeconds(int Pid) {
  std::ifstream In("/proc/" + std::to_string(Pid) + "/stat");
  std::string Text((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
  const auto Paren = Text.rfind(')');  // the command name may hold spaces
  if (Paren == std::string::npos) return 0;
  std::istringstream Fields(Text.substr(Paren + 2));
  std::string Field;
  unsigned long long UserTicks = 0, SystemTicks = 0;
  for (int I = 3; Fields >> Field; ++I) {  // field 3 is the state
    if (I == 14) UserTicks = std::stoull(Field);
    if (I == 15) {
      SystemTicks = std::stoull(Field);
      break;
    }
  }
  return static_cast<double>(UserTicks + SystemTicks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

void Say(const char* Line) {
  std::fputs(Line, stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// The child's watcher: once `Ready` holds, lets the process settle, then reports its CPU use
// over the window; then sleeps until the parent kills the process.
void WatchCpu(const std::atomic<bool>& Ready, double Settle, double Window) {
  while (!Ready.load()) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(std::chrono::duration<double>(Settle));
  Say("measuring");
  const double Cpu0 = ProcessCpuSeconds();
  const auto Start = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(Window));
  const double Cpu1 = ProcessCpuSeconds();
  const double Wall = Seconds(Clock::now() - Start);
  char Line[128];
  std::snprintf(Line, sizeof Line, "cpu_seconds=%.6f wall_seconds=%.6f", Cpu1 - Cpu0, Wall);
  Say(Line);
  for (;;) std::this_thread::sleep_for(1h);
}

// Whether the main thread is frozen: in a WaitFor for a thread whose request is held, unrun, in
// the batch of a pass that encloses that WaitFor.
bool MainThreadFrozen() {
  const TMainThreadPicture Picture = SnapshotMainThread();
  for (std::size_t Frame = 0; Frame < Picture.Frames.size(); ++Frame) {
    const TMainFrame& F = Picture.Frames[Frame];
    THeldRequest Held{};
    if (F.Kind == TMainFrame::TKind::WaitFor && FindHeldRequest(Picture, F.Awaited, Frame, Held))
      return true;
  }
  return false;
}

// A plain pair whose source's request is queued before its target's, both before the loop runs
// its next pass: that pass takes both as one batch, runs WaitForTarget first, and waits for ever
// for a target whose PauseBriefly is held behind it.
void ForcePlainFreeze() {
  auto* Target = new TTargetThread(true);
  auto* Source = new TSourceThread(Target);
  Source->Resume();
  if (!WaitUntilQueued(1, 30s)) Say("not-frozen: the source's request never came");
  Target->Resume();
  if (!WaitUntilQueued(2, 30s)) Say("not-frozen: the target's request never came");
}

int CpuChild(bool Freeze, double Settle, double Window) {
  std::atomic<bool> Ready{false};
  std::thread Watcher([&] {
    if (Freeze) {
      const auto Deadline = Clock::now() + 30s;
      while (!MainThreadFrozen()) {
        if (Clock::now() > Deadline) {
          Say("not-frozen: the main thread never froze");
          std::_Exit(1);
        }
        std::this_thread::sleep_for(1ms);
      }
      Say("frozen");
      Ready.store(true);
    }
    WatchCpu(Ready, Settle, Window);
  });
  Watcher.detach();
  RunWindowLoop([&] {
    if (Freeze) {
      ForcePlainFreeze();
    } else {
      Ready.store(true);
    }
  });
  return 0;  // not reached: the parent kills the child
}

int MemoryChild(const std::vector<int>& Checkpoints) {
  int Clicks = 0;
  std::size_t Next = 0;
  std::function<void()> Click = [&] {
    ClickWatch().Arm(2L * TForm1::kPairsPerClick, [&] {
      WaitForQuietThreads();
      ++Clicks;
      if (Clicks == Checkpoints[Next]) {
        char Line[96];
        std::snprintf(Line, sizeof Line, "clicks=%d rss_kb=%ld", Clicks, ResidentKb());
        Say(Line);
        if (++Next == Checkpoints.size()) {
          Application->Terminate();
          return;
        }
      }
      PostToMain(Click);
    });
    Form1->btnNoDeadlockClick(Form1->btnNoDeadlock);
  };
  RunWindowLoop(Click);
  return 0;
}

// Parent side: the CPU a window uses over the window of time.
void CpuOfWindow(benchmark::State& State, bool Freeze) {
  const TSizes& S = Sizes();
  for (auto _ : State) {
    TChild Child({Freeze ? "frozen" : "idle", std::to_string(S.CpuSettleSeconds),
                  std::to_string(S.CpuWindowSeconds)});
    const auto Deadline = std::chrono::milliseconds(
                              static_cast<long>(1000 * (S.CpuSettleSeconds + S.CpuWindowSeconds))) +
                          60s;
    std::string Line;
    double Stat0 = 0, Cpu = -1, Wall = 0;
    while (Child.ReadLine(Line, Deadline)) {
      if (Line.rfind("not-frozen", 0) == 0) break;
      if (Line == "measuring") Stat0 = StatCpuSeconds(Child.Pid());
      if (std::sscanf(Line.c_str(), "cpu_seconds=%lf wall_seconds=%lf", &Cpu, &Wall) == 2) break;
    }
    if (Cpu < 0) {
      State.SkipWithError(("the child gave no measurement: " + Line).c_str());
      break;
    }
    const double Stat = StatCpuSeconds(Child.Pid()) - Stat0;
    State.SetIterationTime(Wall);
    State.counters["cpu_pct"] = 100 * Cpu / Wall;
    State.counters["cpu_pct_stat"] = 100 * Stat / Wall;
  }
}

void MemoryOfClicks(benchmark::State& State) {
  const std::vector<int>& Checkpoints = Sizes().MemoryClicks;
  for (auto _ : State) {
    std::vector<std::string> Args{"memory"};
    for (const int N : Checkpoints) Args.push_back(std::to_string(N));
    const auto Start = Clock::now();
    TChild Child(Args);
    std::string Line;
    std::vector<long> Kb;
    int Clicks = 0;
    long Rss = 0;
    while (Kb.size() < Checkpoints.size() && Child.ReadLine(Line, 600s)) {
      if (std::sscanf(Line.c_str(), "clicks=%d rss_kb=%ld", &Clicks, &Rss) == 2) Kb.push_back(Rss);
    }
    if (Kb.size() < Checkpoints.size()) {
      State.SkipWithError("the child did not report every checkpoint");
      break;
    }
    State.SetIterationTime(Seconds(Clock::now() - Start));
    State.counters["clicks_first"] = Checkpoints.front();
    State.counters["clicks_last"] = Checkpoints.back();
    State.counters["rss_first_kb"] = static_cast<double>(Kb.front());
    State.counters["rss_last_kb"] = static_cast<double>(Kb.back());
  }
}

}  // namespace

int RunChild(int Argc, char** Argv) {
  // Argv: program --child <mode> <args...>
  if (Argc < 3) return 2;
  const std::string Mode = Argv[2];
  if ((Mode == "idle" || Mode == "frozen") && Argc == 5)
    return CpuChild(Mode == "frozen", std::atof(Argv[3]), std::atof(Argv[4]));
  if (Mode == "memory" && Argc > 3) {
    std::vector<int> Checkpoints;
    for (int I = 3; I < Argc; ++I) Checkpoints.push_back(std::atoi(Argv[I]));
    return MemoryChild(Checkpoints);
  }
  std::fprintf(stderr, "deadlock-bench: unknown child mode\n");
  return 2;
}

void RegisterProcessMeasurements() {
  for (const bool Freeze : {false, true}) {
    Register(
        Freeze ? "cpu/frozen_window" : "cpu/idle_window",
        [Freeze](benchmark::State& S) { CpuOfWindow(S, Freeze); }, benchmark::kSecond)
        ->Iterations(1)
        ->Repetitions(1);
  }
  Register("memory/safe_clicks", MemoryOfClicks, benchmark::kSecond)->Iterations(1)->Repetitions(1);
}

}  // namespace bench
