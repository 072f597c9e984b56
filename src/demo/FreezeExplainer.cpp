/*
 * Ties a watchdog on the main loop to the places where a freeze is reported: standard error, a
 * trace file and a window. The constructor makes the launcher, starts tracing if either output
 * will need it, and makes the watchdog last, because its callback reads FTracePath and FLauncher.
 * On a normal exit, WriteFinalTrace drops the watchdog before it looks at Frozen and FTraceWritten
 * to decide whether a trace is still due.
 */
#include "demo/FreezeExplainer.h"

#include <atomic>
#include <cstdio>

#include "explain/ExplanationLauncher.h"
#include "platform/forms/Forms.h"
#include "safesync/Trace.h"
#include "watch/ChromeTrace.h"
#include "watch/ThreadRoster.h"
#include "watch/Watchdog.h"

using namespace safesync;

namespace {

constexpr std::chrono::milliseconds kWatchdogLimit{3000};  // as the lab's default

// Set by the watchdog's callback and read by WriteFinalTrace, so that a trace saved at a freeze is
// not replaced by a later one.
std::atomic<bool> Frozen{false};

bool WriteTrace(const std::string& Path, const TTraceSnapshot& Snapshot,
                const TTraceFreeze& Freeze) {
  std::string Error, Note;
  if (!WriteChromeTrace(Path, Snapshot, "deadlock-demo", Freeze, Error, &Note)) {
    std::fprintf(stderr, "deadlock-demo: %s\n", Error.c_str());
    return false;
  }
  // A note is passed on but is no failure: the result stays true.
  if (!Note.empty()) std::fprintf(stderr, "deadlock-demo: %s\n", Note.c_str());
  return true;
}

}  // namespace

TFreezeExplainer::TFreezeExplainer(std::string TracePath, bool Window)
    : FTracePath(std::move(TracePath)) {
  if (Window) FLauncher = std::make_unique<TExplanationLauncher>("deadlock-demo");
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
        if (FLauncher) {
          nlohmann::ordered_json Diagnosis = FreezeJson(D, NameOf);
          Diagnosis["text"] = Text;
          Diagnosis["program"] = "Deadlock Demo";
          FLauncher->Show(Diagnosis.dump(), ChromeTraceJson(Snapshot, "deadlock-demo", {&D, Text}));
        }
      });
}

TFreezeExplainer::~TFreezeExplainer() {
  // This drops the watchdog, whose callback uses FLauncher, so it has to come before the launcher
  // is reset.
  WriteFinalTrace();
  FLauncher.reset();
}

bool TFreezeExplainer::WriteFinalTrace() {
  FWatchdog.reset();
  if (FTracePath.empty() || Frozen || FTraceWritten) return true;
  // Set before the write, so a failed write is reported once and the destructor's call does not
  // try again.
  FTraceWritten = true;
  return WriteTrace(FTracePath, TraceSnapshot(TRetiredRings::Drop), {});
}
