#include "safesync/watch/FreezeWatch.h"

#include <atomic>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>

#include "explain/ExplanationLauncher.h"
#include "platform/threads/DiagnosticsInternals.h"
#include "platform/threads/Mutex.h"
#include "safesync/Trace.h"
#include "watch/ChromeTrace.h"
#include "watch/DumpOnDemand.h"
#include "watch/ThreadRoster.h"
#include "watch/TracePath.h"
#include "watch/Watchdog.h"

namespace safesync {

using namespace watch_internal;

namespace {

constexpr std::chrono::milliseconds kShortestWatchdog{10};

// The program's own name, as the system has it (at most 15 bytes); "program" if unreadable.
std::string OwnProgramName() {
  std::ifstream Comm("/proc/self/comm");
  std::string Name;
  if (!std::getline(Comm, Name) || Name.empty()) return "program";
  return Name;
}

void SayLine(const std::string& Program, const std::string& Line) {
  std::fprintf(stderr, "%s: %s\n", Program.c_str(), Line.c_str());
  std::fflush(stderr);
}

void RefuseOptions(const TFreezeWatchOptions& O) {
  if (O.Watchdog < kShortestWatchdog)
    throw std::invalid_argument("TFreezeWatch: the watchdog time must be at least 10 ms, not " +
                                std::to_string(O.Watchdog.count()) + " ms");
  if (O.TracePath.empty()) return;
  if (auto Problem = TracePathProblem(O.TracePath, "TracePath"))
    throw std::invalid_argument("TFreezeWatch: " + *Problem);
}

// The heartbeat for a program whose loop the watch does not know: it stands still only while
// the main thread stays inside the synchronize machinery (an odd count), the one place where it
// can be stuck in a WaitFor. Outside it (an even count) it moves at every look, as a turning loop
// would, so an idle program never has its main thread pictured. Called on the watchdog's thread
// only.
std::function<unsigned long()> MachineryHeartbeat() {
  return [Looks = 0UL]() mutable {
    const unsigned long Changes = diagnostics_internal::OutermostFrameChanges();
    return Changes % 2 == 1 ? Changes : Changes + 2 * ++Looks;  // even: never an inside count
  };
}

// Names a thread by the roster, for the whole of one report.
std::string RosterName(const TThread* Thread) { return ThreadRoster().NameOf(Thread); }

}  // namespace

struct TFreezeWatch::TState {
  TFreezeWatchOptions Options;
  diagnostics_internal::TThreadWatcher PreviousWatcher = nullptr;
  std::atomic<bool> Frozen{false};
  // One write of the trace file at a time, and none once the freeze's trace is in it.
  mutable sync_internal::TMutex WriteLock;
  std::optional<TDumpOnDemand> Dump;
  // With ExplainWindow: made on the main thread at start-up, since the viewer's process is tied
  // to the thread that starts it; freed after the watchdog, which hands it the freeze.
  std::unique_ptr<TExplanationLauncher> Launcher;
  std::unique_ptr<TWatchdog> Watchdog;  // last: watches once the rest exists

  void Report(const TFreezeDiagnosis& Diagnosis);
  bool Traces() const { return !Options.TracePath.empty() || Launcher != nullptr; }
  bool Write(const TTraceSnapshot& Snapshot, const TTraceFreeze& Freeze, std::string& Why) const;
};

bool TFreezeWatch::TState::Write(const TTraceSnapshot& Snapshot, const TTraceFreeze& Freeze,
                                 std::string& Why) const {
  std::string Note;
  if (!WriteChromeTrace(Options.TracePath, Snapshot, Options.Program, Freeze, Why, &Note))
    return false;
  if (!Note.empty()) SayLine(Options.Program, Note);
  return true;
}

void TFreezeWatch::TState::Report(const TFreezeDiagnosis& Diagnosis) {
  Frozen.store(true);
  TFreezeReport R{Diagnosis, DescribeFreeze(Diagnosis, &RosterName), {}, {}, {}};
  nlohmann::ordered_json Json = FreezeJson(Diagnosis, &RosterName);
  Json["text"] = R.Text;
  Json["program"] = Options.Program;
  R.Json = Json.dump(2);
  if (Options.DiagnosisToStderr) {
    std::fputs(R.Text.c_str(), stderr);
    std::fflush(stderr);
  }
  if (Traces()) {
    const sync_internal::TMutexLock Guard(WriteLock);
    const TTraceSnapshot Snapshot = TraceSnapshot(TRetiredRings::Drop);
    const TTraceFreeze Freeze{&Diagnosis, R.Text};
    R.TraceJson = ChromeTraceJson(Snapshot, Options.Program, Freeze);
    std::string Why;
    if (Options.TracePath.empty()) {
      // traced for the viewer only
    } else if (WriteFileWhole(Options.TracePath, R.TraceJson, Why)) {
      R.TraceWritten = Options.TracePath;
    } else {
      SayLine(Options.Program, "cannot write the trace to " + Options.TracePath + ": " + Why);
    }
  }
  if (Launcher) Launcher->Show(R.Json, R.TraceJson);  // returns at once; the viewer starts apart
  if (!Options.OnFreeze) return;
  try {
    Options.OnFreeze(R);
  } catch (const std::exception& E) {
    SayLine(Options.Program, std::string("the freeze callback raised: ") + E.what());
  } catch (...) {
    SayLine(Options.Program, "the freeze callback raised something that is not an exception");
  }
}

TFreezeWatch::TFreezeWatch(TFreezeWatchOptions Options) : F(std::make_unique<TState>()) {
  RefuseOptions(Options);
  F->Options = std::move(Options);
  TFreezeWatchOptions& O = F->Options;
  if (O.Program.empty()) O.Program = OwnProgramName();
  if (!O.Heartbeat) O.Heartbeat = MachineryHeartbeat();
  if (O.DumpOnSigquit) F->Dump.emplace(O.Program);
  if (O.ExplainWindow) F->Launcher = std::make_unique<TExplanationLauncher>(O.Program);
  if (F->Traces()) StartTracing();
  F->PreviousWatcher = diagnostics_internal::SetThreadWatcher(&ObserveThreadInRoster);
  TState* State = F.get();
  try {
    F->Watchdog = std::make_unique<TWatchdog>(
        O.Watchdog, O.Heartbeat, [State](const TFreezeDiagnosis& D) { State->Report(D); });
  } catch (...) {
    diagnostics_internal::SetThreadWatcher(F->PreviousWatcher);
    throw;
  }
}

TFreezeWatch::~TFreezeWatch() {
  F->Watchdog.reset();
  F->Launcher.reset();  // ends a viewer still open (BLOCKS for at most a tenth of a second)
  F->Dump.reset();
  diagnostics_internal::SetThreadWatcher(F->PreviousWatcher);
}

bool TFreezeWatch::WriteTrace(std::string& Why) const {
  if (F->Options.TracePath.empty()) {
    Why = "no trace: the watch was made without a TracePath";
    return false;
  }
  const sync_internal::TMutexLock Guard(F->WriteLock);
  if (F->Frozen.load()) {
    Why = "the trace of the freeze is in " + F->Options.TracePath + "; it is not replaced";
    return false;
  }
  return F->Write(TraceSnapshot(TRetiredRings::Drop), {}, Why);
}

bool TFreezeWatch::Frozen() const noexcept { return F->Frozen.load(); }

}  // namespace safesync
