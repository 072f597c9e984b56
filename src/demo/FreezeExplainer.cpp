#include "demo/FreezeExplainer.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "demo/ExplanationLauncher.h"
#include "platform/forms/Forms.h"
#include "platform/threads/Trace.h"
#include "watch/ChromeTrace.h"
#include "watch/ThreadRoster.h"
#include "watch/TracePath.h"
#include "watch/Watchdog.h"

using namespace safesync;

namespace {

constexpr std::chrono::milliseconds kWatchdogLimit{3000};  // as the lab's default

std::atomic<bool> Frozen{false};

bool WriteTrace(const std::string& Path, const TTraceSnapshot& Snapshot,
                const TTraceFreeze& Freeze) {
  std::string Error, Note;
  if (!WriteChromeTrace(Path, Snapshot, "deadlock-demo", Freeze, Error, &Note)) {
    std::fprintf(stderr, "deadlock-demo: %s\n", Error.c_str());
    return false;
  }
  if (!Note.empty()) std::fprintf(stderr, "deadlock-demo: %s\n", Note.c_str());
  return true;
}

}  // namespace

TFreezeExplainer::TFreezeExplainer(std::string TracePath, bool Window)
    : FTracePath(std::move(TracePath)) {
  if (Window) FLauncher = std::make_unique<TExplanationLauncher>();
  if (!FTracePath.empty() || FLauncher) StartTracing();
  FWatchdog = std::make_unique<TWatchdog>(
      kWatchdogLimit, [] { return Application->LoopTurns(); },
      [this](const TFreezeDiagnosis& D) {
        Frozen = true;
        const TThreadNamer NameOf = [](const TThread* T) { return ThreadRoster().NameOf(T); };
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
  WriteFinalTrace();
  FLauncher.reset();
}

bool TFreezeExplainer::WriteFinalTrace() {
  FWatchdog.reset();
  if (FTracePath.empty() || Frozen || FTraceWritten) return true;
  FTraceWritten = true;
  return WriteTrace(FTracePath, TraceSnapshot(TRetiredRings::Drop), {});
}

bool ParseDemoOptions(int Argc, char** Argv, TDemoOptions& Options, std::string& Problem) {
  bool Traced = false;
  for (int I = 1; I < Argc; ++I) {
    const char* Arg = Argv[I];
    if (std::strcmp(Arg, "--help") == 0 || std::strcmp(Arg, "-h") == 0) {
      Options.Help = true;
    } else if (std::strcmp(Arg, "--explain") == 0) {
      Options.Explain = true;
    } else if (std::strcmp(Arg, "--no-window") == 0) {
      Options.Window = false;
    } else if (std::strcmp(Arg, "--explanation-window") == 0 && Argc == 3 && I == 1 &&
               Argv[2][0] != '\0') {
      Options.ExplanationDir = Argv[++I];
    } else if (std::strcmp(Arg, "--trace") == 0 && I + 1 < Argc) {
      Traced = true;
      Options.TracePath = Argv[++I];
    } else if (std::strncmp(Arg, "--trace=", 8) == 0) {
      Traced = true;
      Options.TracePath = Arg + 8;
    } else {
      return false;
    }
  }
  if (Traced) {
    Options.Explain = true;
    if (const std::optional<std::string> Why = TracePathProblem(Options.TracePath)) {
      Problem = *Why;
      return false;
    }
  }
  // --no-window says something only with the watchdog on.
  return Options.Window || Options.Explain;
}
