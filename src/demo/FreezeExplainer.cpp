/*
 * Watches the main thread for a freeze and reports it from the watchdog's thread, while a thread
 * observer keeps the names the report uses. The trace has two possible writers, the freeze
 * callback and WriteFinalTrace; the Frozen flag keeps the second from overwriting the first. The
 * command-line parser decides whether a trace is wanted at all.
 */
#include "demo/FreezeExplainer.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "platform/forms/Forms.h"
#include "platform/threads/Diagnostics.h"
#include "platform/threads/Trace.h"
#include "watch/ChromeTrace.h"
#include "watch/PairNames.h"
#include "watch/TracePath.h"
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

// Set on the watchdog's thread and read on the main thread, hence atomic. It is never cleared.
std::atomic<bool> Frozen{false};

bool WriteTrace(const std::string& Path, const TTraceFreeze& Freeze) {
  std::string Error;
  if (WriteChromeTrace(Path, TraceSnapshot(TRetiredRings::Drop), "deadlock-demo", Freeze, Error))
    return true;
  std::fprintf(stderr, "deadlock-demo: %s\n", Error.c_str());
  return false;
}

}  // namespace

TFreezeExplainer::TFreezeExplainer(std::string TracePath) : FTracePath(std::move(TracePath)) {
  // The observer is installed first, so threads made from here on have names before the watchdog
  // can ask for them.
  SetThreadObserver(&ObserveThread);
  if (!FTracePath.empty()) StartTracing();
  FWatchdog = std::make_unique<TWatchdog>(
      kWatchdogLimit, [] { return Application->LoopTurns(); },
      [this](const TFreezeDiagnosis& D) {
        Frozen = true;
        const std::string Text =
            DescribeFreeze(D, [](const TThread* T) { return Names().NameOf(T); });
        std::fputs(Text.c_str(), stderr);
        std::fflush(stderr);
        if (!FTracePath.empty()) WriteTrace(FTracePath, {&D, Text});
      });
}

TFreezeExplainer::~TFreezeExplainer() {
  WriteFinalTrace();
  SetThreadObserver(nullptr);
}

bool TFreezeExplainer::WriteFinalTrace() {
  FWatchdog.reset();
  // True also means there was nothing to do. FTraceWritten is set before the attempt, so after a
  // failed write the destructor does not try again.
  if (FTracePath.empty() || Frozen || FTraceWritten) return true;
  FTraceWritten = true;
  return WriteTrace(FTracePath, {});
}

bool ParseDemoOptions(int Argc, char** Argv, TDemoOptions& Options, std::string& Problem) {
  bool Traced = false;
  for (int I = 1; I < Argc; ++I) {
    const char* Arg = Argv[I];
    if (std::strcmp(Arg, "--help") == 0 || std::strcmp(Arg, "-h") == 0) {
      Options.Help = true;
    } else if (std::strcmp(Arg, "--explain") == 0) {
      // A final "--trace" with no value matches no branch and makes the parse fail.
      Options.Explain = true;
    } else if (std::strcmp(Arg, "--trace") == 0 && I + 1 < Argc) {
      Traced = true;
      Options.TracePath = Argv[++I];
    } else if (std::strncmp(Arg, "--trace=", 8) == 0) {
      Traced = true;
      // Skips the eight characters of "--trace=", so "--trace=out.json" gives "out.json". A bare
      // "--trace=" gives an empty path, which Traced still sends to the check below. When the
      // option is repeated, the last path wins.
      Options.TracePath = Arg + 8;
    } else {
      return false;
    }
  }
  if (!Traced) return true;
  Options.Explain = true;
  if (const std::optional<std::string> Why = TracePathProblem(Options.TracePath)) {
    Problem = *Why;
    return false;
  }
  return true;
}
