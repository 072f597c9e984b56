// deadlock-lab: reproduces, detects and explains the freeze of the demo's window without a
// display. See `deadlock-lab --help` and the README for options, output and exit codes.
//
// One trial runs in this process; more run one after another, each in a fresh child process (a
// freeze is permanent), which sends its result back as one JSON line on its standard output. A
// child never outlives the lab (platform/process/ChildProcess.h); SIGINT or SIGTERM stops the
// trials and reports what finished, marked as interrupted.
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <QString>
#include <QtGlobal>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <vector>

#include "lab/ExitCodes.h"
#include "lab/Interrupt.h"
#include "lab/LabOptions.h"
#include "lab/LastWords.h"
#include "lab/Picture.h"
#include "lab/Report.h"
#include "lab/Trial.h"
#include "platform/process/ChildProcess.h"

namespace {

// The lab's output is its own lines only: Qt's warnings (a missing XDG_RUNTIME_DIR, fonts, the
// offscreen platform's notes), from this process and from every trial process, would break the
// progress line and the JSON. A fatal message still ends the process, as Qt makes it.
void QuietQt(QtMsgType Type, const QMessageLogContext&, const QString& Message) {
  if (Type == QtFatalMsg) std::fprintf(stderr, "deadlock-lab: Qt: %s\n", qPrintable(Message));
}

std::vector<std::string> ChildArguments(const TLabOptions& O) {
  return {"deadlock-lab", "--trial-child",
          "--kind",       Name(O.Kind),
          "--order",      Name(O.Order),
          "--clicks",     std::to_string(O.Clicks),
          "--interval",   std::to_string(O.IntervalMs),
          "--pairs",      std::to_string(O.Pairs),
          "--watchdog",   std::to_string(O.WatchdogMs)};
}

// --- trials in child processes --------------------------------------------------------------

// What the signal thread and the main thread share while trials run in children.
struct TTrialRun {
  std::mutex Lock;
  pid_t Child = -1;  // the trial process running now, if any
  int Signal = 0;    // the interruption, once one came
};

TTrialRun& Run() {
  static auto* const R = new TTrialRun;  // never destroyed: the signal thread may outlive main
  return *R;
}

void StopTrials(int Signal) {
  std::lock_guard Guard(Run().Lock);
  Run().Signal = Signal;
  if (Run().Child > 0) ::kill(Run().Child, SIGKILL);
}

enum class TChildEnd { Finished, Interrupted, Failed };

// Runs one trial in a fresh process. Failed: Error says why.
TChildEnd RunChildTrial(const TLabOptions& O, TTrialResult& R, std::string& Error) {
  std::unique_lock Guard(Run().Lock);
  if (Run().Signal != 0) return TChildEnd::Interrupted;
  std::optional<TChildProcess> Child;
  try {
    std::vector<std::string> Args = ChildArguments(O);
    if (!O.TracePath.empty()) Args.insert(Args.end(), {"--trace", O.TracePath});
    for (const std::string& P : O.Pictures) Args.insert(Args.end(), {"--picture", P});
    if (!O.Pictures.empty()) Args.insert(Args.end(), {"--span", O.Span});
    Child.emplace(Args, TChildOptions::Executing("/proc/self/exe"));
  } catch (const std::exception& E) {
    Error = std::string("cannot start a trial process: ") + E.what();
    return TChildEnd::Failed;
  }
  Run().Child = Child->Pid();
  Guard.unlock();
  const int Status = *Child->WaitForExit();
  Guard.lock();
  Run().Child = -1;
  const int Code = ExitCodeOf(Status);
  // A trial ended by SIGINT or SIGTERM was interrupted with the lab (a Ctrl-C reaches both).
  if (Run().Signal == 0 && (Code == kExitSignalBase + SIGINT || Code == kExitSignalBase + SIGTERM))
    Run().Signal = Code - kExitSignalBase;
  if (Run().Signal != 0) return TChildEnd::Interrupted;
  Guard.unlock();
  const std::optional<TTrialResult> Parsed = ParseTrialMessage(Child->Output());
  const bool Known = Code == kExitAllEnded || Code == kExitFreeze || Code == kExitError;
  if (!Known || !Parsed) {
    Error = "a trial process failed with status " + std::to_string(Code);
    return TChildEnd::Failed;
  }
  R = *Parsed;
  // A trial process that failed without a word for it has still failed: never a good trial.
  if (Code == kExitError && R.Error.empty() && R.TraceError.empty())
    R.Error = "a trial process failed with status " + std::to_string(Code);
  return TChildEnd::Finished;
}

int RunTrials(const TLabOptions& O) {
  CatchInterruptions(&StopTrials);
  const bool Progress = ::isatty(STDERR_FILENO) != 0;
  TRunReport Report;
  for (int T = 0; T < O.Trials && Report.Error.empty(); ++T) {
    TTrialResult R;
    std::string Error;
    TLabOptions ForChild = O;
    if (T > 0) {  // the trace and its pictures are the first trial's
      ForChild.TracePath.clear();
      ForChild.Pictures.clear();
    }
    const TChildEnd End = RunChildTrial(ForChild, R, Error);
    if (End == TChildEnd::Failed) {
      std::fprintf(stderr, "%sdeadlock-lab: %s\n", Progress ? "\n" : "", Error.c_str());
      return kExitError;
    }
    if (End == TChildEnd::Interrupted) {
      std::lock_guard Guard(Run().Lock);
      Report.InterruptedBy = Run().Signal;
      break;
    }
    Report.Add(R);
    if (Progress)
      std::fprintf(stderr, "\rtrial %d/%d, %ld freeze(s)", T + 1, O.Trials, Report.Freezes);
  }
  if (Progress) std::fputs("\n", stderr);
  return PrintReport(O, Report);
}

// --- one trial in this process --------------------------------------------------------------

// Whoever reports first (the main thread at the end, the watchdog on a freeze, the signal
// thread on an interruption) is the only one to report.
std::mutex ReportLock;
bool Reported = false;
const TLabOptions* Options = nullptr;

// Reports R, unless someone has already; returns the exit code, or -1 if it did not report.
int ReportOnce(const TTrialResult& R, int InterruptedBy) {
  std::lock_guard Guard(ReportLock);
  if (Reported) return -1;
  Reported = true;
  if (Options->TrialChild) {
    if (!WriteAll(STDOUT_FILENO, TrialMessage(R))) return kExitError;
    if (!R.Error.empty()) return kExitError;
    return R.Frozen ? kExitFreeze : kExitAllEnded;
  }
  TRunReport Run;
  if (InterruptedBy != 0) {
    Run.AddPartial(R);
    Run.InterruptedBy = InterruptedBy;
  } else {
    Run.Add(R);
  }
  return PrintReport(*Options, Run);
}

void ReportInterruption(int Signal) {
  if (ReportOnce(TrialSoFar(), Signal) >= 0) std::_Exit(kExitSignalBase + Signal);
}

int RunOneTrialHere(const TLabOptions& O) {
  Options = &O;
  // A trial process is stopped by its parent lab (or dies with it): it keeps the default actions.
  if (!O.TrialChild) CatchInterruptions(&ReportInterruption);
  const TTrialResult R = RunTrial(O, [](const TTrialResult& Frozen) {
    const int Code = ReportOnce(Frozen, 0);
    // The main thread will never come back; if an interruption is reporting, it ends the process.
    if (Code >= 0) std::_Exit(Code);
  });
  const int Code = ReportOnce(R, 0);
  if (Code < 0) {
    for (;;) ::pause();  // someone else reported and is ending the process
  }
  return Code;
}

// --draw: the pictures of a trace file the lab or the window wrote, without a trial.
int DrawTraceFile(const TLabOptions& O) {
  TTimeline Timeline;
  std::string Error;
  if (!ReadTimelineFile(O.DrawTrace, Timeline, Error) ||
      !DrawPictures(Timeline, O.Pictures, O.Span, O.DrawTrace, Error)) {
    std::fprintf(stderr, "deadlock-lab: %s: %s\n", O.DrawTrace.c_str(), Error.c_str());
    return kExitError;
  }
  return kExitAllEnded;
}

// Under an address-space limit (RLIMIT_AS), one malloc arena for every thread. Otherwise the C
// library reserves 64 MiB of address space for each thread that finds the arenas busy, up to
// eight per core (a click's twenty threads reserve over 1 GB, a run of clicks 7.5 GB on 15
// cores), for as long as a reservation fits: what that leaves for the threads' stacks is what the
// last one left, so safe clicks failed to make threads under some limits and passed under both
// larger and smaller ones. Without a limit the reservations cost nothing, and stay. Before any
// second thread exists: the allocator fixes its bound when it first makes an arena.
void OneMallocArenaUnderAnAddressLimit() {
  rlimit Limit{};
  if (::getrlimit(RLIMIT_AS, &Limit) == 0 && Limit.rlim_cur != RLIM_INFINITY)
    ::mallopt(M_ARENA_MAX, 1);
}

}  // namespace

int main(int Argc, char** Argv) {
  OneMallocArenaUnderAnAddressLimit();
  const TParseResult Parsed = ParseLabOptions(Argc, Argv);
  if (!Parsed.Options) {
    const int Fd = Parsed.ExitCode == kExitAllEnded ? STDOUT_FILENO : STDERR_FILENO;
    if (!WriteAll(Fd, Parsed.Message) && Fd == STDOUT_FILENO) return kExitError;
    return Parsed.ExitCode;
  }
  const TLabOptions& O = *Parsed.Options;
  SayLastWordsOnTerminate();
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);  // the lab never needs a display
  // Qt's own event loop, not GLib's: GLib ends the process when an allocation fails (and with no
  // memory even for its message, it overflows its stack trying to say so), where the lab must
  // report the failure. The loop is the same to the window and its threads.
  ::setenv("QT_NO_GLIB", "1", 1);
  qInstallMessageHandler(&QuietQt);
  try {
    if (!O.DrawTrace.empty()) return DrawTraceFile(O);
    if (O.Trials > 1 && !O.TrialChild) return RunTrials(O);
    return RunOneTrialHere(O);
  } catch (const std::bad_alloc&) {
    SayAndExit("out of memory: no room for the report", "", kExitError);
  } catch (const std::system_error& E) {
    // The demo's threads report their own creation errors; this is one of the lab's own.
    const bool NoThread = E.code() == std::errc::resource_unavailable_try_again;
    SayAndExit(
        NoThread ? "cannot start one of the lab's own threads (its watchdog or timers): " : "",
        E.what(), kExitError);
  } catch (const std::exception& E) {
    std::fprintf(stderr, "deadlock-lab: %s\n", E.what());
    return kExitError;
  }
}
