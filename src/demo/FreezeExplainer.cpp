#include "demo/FreezeExplainer.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "demo/ExplanationLauncher.h"
#include "platform/forms/Forms.h"
#include "platform/threads/Diagnostics.h"
#include "platform/threads/Trace.h"
#include "watch/ChromeTrace.h"
#include "watch/PairNames.h"
#include "watch/Watchdog.h"

namespace {

constexpr std::chrono::milliseconds kWatchdogLimit{3000};  // as the lab's default

// The thread observer is a plain function, so the names it keeps live here; never freed, as
// threads may still be running when the program exits.
TPairNames& Names() {
  static auto* const Names = new TPairNames([] { return Application->LoopTurns(); });
  return *Names;
}

void ObserveThread(const TThread* Thread, TThreadEvent Event) {
  if (Event == TThreadEvent::Made) Names().Made(Thread);
  if (Event == TThreadEvent::Freed) Names().Freed(Thread);
}

std::atomic<bool> Frozen{false};

void WriteTrace(const std::string& Path, const TTraceSnapshot& Snapshot,
                const TTraceFreeze& Freeze) {
  std::string Error;
  if (!WriteChromeTrace(Path, Snapshot, "deadlock-demo", Freeze, Error))
    std::fprintf(stderr, "deadlock-demo: %s\n", Error.c_str());
}

}  // namespace

TFreezeExplainer::TFreezeExplainer(std::string TracePath, bool Window)
    : FTracePath(std::move(TracePath)) {
  SetThreadObserver(&ObserveThread);
  if (Window) FLauncher = std::make_unique<TExplanationLauncher>();
  if (!FTracePath.empty() || FLauncher) StartTracing();
  FWatchdog = std::make_unique<TWatchdog>(
      kWatchdogLimit, [] { return Application->LoopTurns(); },
      [this](const TFreezeDiagnosis& D) {
        Frozen = true;
        const TThreadNamer NameOf = [](const TThread* T) { return Names().NameOf(T); };
        const std::string Text = DescribeFreeze(D, NameOf);
        std::fputs(Text.c_str(), stderr);
        std::fflush(stderr);
        if (FTracePath.empty() && !FLauncher) return;
        // One snapshot for the file and the window, so both show the same moments.
        const TTraceSnapshot Snapshot = TraceSnapshot(TRetiredRings::Drop);
        if (!FTracePath.empty()) WriteTrace(FTracePath, Snapshot, {&D, Text});
        if (FLauncher)
          FLauncher->Show(D, NameOf, Text, ChromeTraceJson(Snapshot, "deadlock-demo", {&D, Text}));
      });
}

TFreezeExplainer::~TFreezeExplainer() {
  FWatchdog.reset();
  if (!FTracePath.empty() && !Frozen)
    WriteTrace(FTracePath, TraceSnapshot(TRetiredRings::Drop), {});
  FLauncher.reset();
  SetThreadObserver(nullptr);
}

bool ParseDemoOptions(int Argc, char** Argv, TDemoOptions& Options) {
  for (int I = 1; I < Argc; ++I) {
    const char* Arg = Argv[I];
    if (std::strcmp(Arg, "--explain") == 0) {
      Options.Explain = true;
    } else if (std::strcmp(Arg, "--no-window") == 0) {
      Options.Window = false;
    } else if (std::strcmp(Arg, "--explanation-window") == 0 && Argc == 3 && I == 1 &&
               Argv[2][0] != '\0') {
      Options.ExplanationDir = Argv[++I];
    } else if (std::strcmp(Arg, "--trace") == 0 && I + 1 < Argc && Argv[I + 1][0] != '\0') {
      Options.Explain = true;
      Options.TracePath = Argv[++I];
    } else if (std::strncmp(Arg, "--trace=", 8) == 0 && Arg[8] != '\0') {
      Options.Explain = true;
      Options.TracePath = Arg + 8;
    } else {
      return false;
    }
  }
  // --no-window says something only with the watchdog on.
  return Options.Window || Options.Explain;
}
