#include "demo/FreezeExplainer.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "platform/forms/Forms.h"
#include "platform/threads/Diagnostics.h"
#include "platform/threads/Trace.h"
#include "watch/ChromeTrace.h"
#include "watch/ThreadRoster.h"
#include "watch/Watchdog.h"

namespace {

constexpr std::chrono::milliseconds kWatchdogLimit{3000};  // as the lab's default

std::atomic<bool> Frozen{false};

void WriteTrace(const std::string& Path, const TTraceFreeze& Freeze) {
  std::string Error, Note;
  if (!WriteChromeTrace(Path, TraceSnapshot(TRetiredRings::Drop), "deadlock-demo", Freeze, Error,
                        &Note))
    std::fprintf(stderr, "deadlock-demo: %s\n", Error.c_str());
  else if (!Note.empty())
    std::fprintf(stderr, "deadlock-demo: %s\n", Note.c_str());
}

}  // namespace

TFreezeExplainer::TFreezeExplainer(std::string TracePath) : FTracePath(std::move(TracePath)) {
  SetThreadObserver(&ObserveThreadInRoster);
  if (!FTracePath.empty()) StartTracing();
  FWatchdog = std::make_unique<TWatchdog>(
      kWatchdogLimit, [] { return Application->LoopTurns(); },
      [this](const TFreezeDiagnosis& D) {
        Frozen = true;
        const std::string Text =
            DescribeFreeze(D, [](const TThread* T) { return ThreadRoster().NameOf(T); });
        std::fputs(Text.c_str(), stderr);
        std::fflush(stderr);
        if (!FTracePath.empty()) WriteTrace(FTracePath, {&D, Text});
      });
}

TFreezeExplainer::~TFreezeExplainer() {
  FWatchdog.reset();
  if (!FTracePath.empty() && !Frozen) WriteTrace(FTracePath, {});
}

bool ParseDemoOptions(int Argc, char** Argv, TDemoOptions& Options) {
  for (int I = 1; I < Argc; ++I) {
    const char* Arg = Argv[I];
    if (std::strcmp(Arg, "--explain") == 0) {
      Options.Explain = true;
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
  return true;
}
