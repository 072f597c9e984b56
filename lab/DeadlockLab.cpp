// deadlock-lab: reproduces, detects and explains the freeze of the demo's window without a
// display. See `deadlock-lab --help` and the README for options, output and exit codes.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "lab/ExitCodes.h"
#include "lab/LabOptions.h"
#include "lab/Stats.h"
#include "lab/Trial.h"

extern char** environ;

namespace {

struct TRunReport {
  long Trials = 0;
  long Clicks = 0;
  long PairsStarted = 0;
  long PairsEnded = 0;
  long Freezes = 0;
  std::vector<double> ClickToEndMs;
  std::string FirstDiagnosisText;
  std::string FirstDiagnosisJson;

  void Add(const TTrialResult& R) {
    ++Trials;
    Clicks += R.Clicks;
    PairsStarted += R.PairsStarted;
    PairsEnded += R.PairsEnded;
    ClickToEndMs.insert(ClickToEndMs.end(), R.ClickToEndMs.begin(), R.ClickToEndMs.end());
    if (R.Frozen && Freezes++ == 0) {
      FirstDiagnosisText = R.DiagnosisText;
      FirstDiagnosisJson = R.DiagnosisJson;
    }
  }
  int ExitCode() const { return Freezes > 0 ? kExitFreeze : kExitAllEnded; }
};

std::string Fixed(double Value, int Digits) {
  char Buffer[64];
  std::snprintf(Buffer, sizeof Buffer, "%.*f", Digits, Value);
  return Buffer;
}

void PrintText(const TLabOptions& O, const TRunReport& R) {
  if (!R.FirstDiagnosisText.empty()) {
    std::cout << (R.Trials > 1 ? "First freeze:\n" : "") << R.FirstDiagnosisText << "\n";
  }
  const TSummary S = Summarize(R.ClickToEndMs);
  const TInterval W = WilsonInterval(R.Freezes, R.Trials);
  std::cout << "deadlock-lab: kind " << Name(O.Kind) << ", order " << Name(O.Order) << ", "
            << O.Clicks << " click(s) of " << O.Pairs << " pair(s) every " << O.IntervalMs
            << " ms, " << O.Trials << " trial(s), watchdog " << O.WatchdogMs << " ms\n"
            << "clicks: " << R.Clicks << "  pairs started: " << R.PairsStarted
            << "  pairs ended: " << R.PairsEnded << "  freezes: " << R.Freezes << "\n"
            << "click to last pair ended: median " << Fixed(S.Median, 2) << " ms, p95 "
            << Fixed(S.P95, 2) << " ms, max " << Fixed(S.Max, 2) << " ms (" << R.ClickToEndMs.size()
            << " clicks ended)\n"
            << "freeze rate: "
            << Fixed(100.0 * static_cast<double>(R.Freezes) / static_cast<double>(R.Trials), 1)
            << "% of " << R.Trials << " trial(s), 95% Wilson interval " << Fixed(100 * W.Low, 1)
            << "% to " << Fixed(100 * W.High, 1) << "%\n";
}

void PrintJson(const TLabOptions& O, const TRunReport& R) {
  const TSummary S = Summarize(R.ClickToEndMs);
  const TInterval W = WilsonInterval(R.Freezes, R.Trials);
  std::cout << "{\"kind\":\"" << Name(O.Kind) << "\",\"order\":\"" << Name(O.Order)
            << "\",\"clicks_per_trial\":" << O.Clicks << ",\"interval_ms\":" << O.IntervalMs
            << ",\"pairs_per_click\":" << O.Pairs << ",\"trials\":" << R.Trials
            << ",\"watchdog_ms\":" << O.WatchdogMs << ",\"clicks\":" << R.Clicks
            << ",\"pairs_started\":" << R.PairsStarted << ",\"pairs_ended\":" << R.PairsEnded
            << ",\"freezes\":" << R.Freezes
            << ",\"click_to_end_ms\":{\"count\":" << R.ClickToEndMs.size()
            << ",\"median\":" << Fixed(S.Median, 3) << ",\"p95\":" << Fixed(S.P95, 3)
            << ",\"max\":" << Fixed(S.Max, 3) << "}"
            << ",\"freeze_rate\":"
            << Fixed(static_cast<double>(R.Freezes) / static_cast<double>(R.Trials), 6)
            << ",\"freeze_rate_ci95\":{\"low\":" << Fixed(W.Low, 6)
            << ",\"high\":" << Fixed(W.High, 6) << "},\"exit_code\":" << R.ExitCode()
            << ",\"first_diagnosis\":"
            << (R.FirstDiagnosisJson.empty() ? "null" : R.FirstDiagnosisJson) << "}\n";
}

void Print(const TLabOptions& O, const TRunReport& R) {
  if (O.Json)
    PrintJson(O, R);
  else
    PrintText(O, R);
  std::cout.flush();
}

// --- a trial in a child process -------------------------------------------------------------
// The child prints one line "TRIAL clicks started ended frozen n ms..." and, when frozen,
// "DIAG-JSON <json>" and the text diagnosis as "DIAG-TEXT <line>" lines.

void PrintTrialForParent(const TTrialResult& R) {
  std::ostringstream Out;
  Out << "TRIAL " << R.Clicks << " " << R.PairsStarted << " " << R.PairsEnded << " " << R.Frozen
      << " " << R.ClickToEndMs.size();
  for (double Ms : R.ClickToEndMs) Out << " " << Ms;
  Out << "\n";
  if (R.Frozen) {
    Out << "DIAG-JSON " << R.DiagnosisJson << "\n";
    std::istringstream Lines(R.DiagnosisText);
    for (std::string Line; std::getline(Lines, Line);) Out << "DIAG-TEXT " << Line << "\n";
  }
  std::cout << Out.str();
  std::cout.flush();
}

bool ParseTrialFromChild(const std::string& Output, TTrialResult& R) {
  std::istringstream Lines(Output);
  bool Seen = false;
  for (std::string Line; std::getline(Lines, Line);) {
    if (Line.rfind("TRIAL ", 0) == 0) {
      std::istringstream In(Line.substr(6));
      std::size_t N = 0;
      In >> R.Clicks >> R.PairsStarted >> R.PairsEnded >> R.Frozen >> N;
      R.ClickToEndMs.resize(N);
      for (double& Ms : R.ClickToEndMs) In >> Ms;
      Seen = static_cast<bool>(In);
    } else if (Line.rfind("DIAG-JSON ", 0) == 0) {
      R.DiagnosisJson = Line.substr(10);
    } else if (Line.rfind("DIAG-TEXT ", 0) == 0) {
      R.DiagnosisText += Line.substr(10) + "\n";
    }
  }
  return Seen;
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

// Runs one trial in a fresh process; false if the child failed in some other way than a freeze.
bool RunChildTrial(const TLabOptions& O, TTrialResult& R, std::string& Error) {
  int Pipe[2];
  if (::pipe(Pipe) != 0) return Error = "cannot make a pipe", false;
  posix_spawn_file_actions_t Actions;
  posix_spawn_file_actions_init(&Actions);
  posix_spawn_file_actions_adddup2(&Actions, Pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&Actions, Pipe[0]);
  std::vector<std::string> Args = ChildArguments(O);
  if (!O.TracePath.empty()) Args.insert(Args.end(), {"--trace", O.TracePath});
  std::vector<char*> Argv;
  for (const std::string& A : Args) Argv.push_back(const_cast<char*>(A.c_str()));
  Argv.push_back(nullptr);
  pid_t Pid = -1;
  const int Spawned =
      ::posix_spawn(&Pid, "/proc/self/exe", &Actions, nullptr, Argv.data(), environ);
  posix_spawn_file_actions_destroy(&Actions);
  ::close(Pipe[1]);
  std::string Output;
  char Buffer[4096];
  for (ssize_t N; Spawned == 0 && (N = ::read(Pipe[0], Buffer, sizeof Buffer)) > 0;) {
    Output.append(Buffer, static_cast<std::size_t>(N));
  }
  ::close(Pipe[0]);
  if (Spawned != 0) return Error = "cannot start a trial process", false;
  int Status = 0;
  ::waitpid(Pid, &Status, 0);
  const int Code = WIFEXITED(Status) ? WEXITSTATUS(Status) : 128 + WTERMSIG(Status);
  if ((Code != kExitAllEnded && Code != kExitFreeze) || !ParseTrialFromChild(Output, R)) {
    return Error = "a trial process failed with status " + std::to_string(Code), false;
  }
  return true;
}

int RunTrials(const TLabOptions& O) {
  const bool Progress = ::isatty(STDERR_FILENO) != 0;
  TRunReport Report;
  for (int T = 0; T < O.Trials; ++T) {
    TTrialResult R;
    std::string Error;
    TLabOptions ForChild = O;
    if (T > 0) ForChild.TracePath.clear();  // the trace is the first trial's
    if (!RunChildTrial(ForChild, R, Error)) {
      std::cerr << (Progress ? "\n" : "") << "deadlock-lab: " << Error << "\n";
      return kExitError;
    }
    Report.Add(R);
    if (Progress) {
      std::cerr << "\rtrial " << T + 1 << "/" << O.Trials << ", " << Report.Freezes << " freeze(s)"
                << std::flush;
    }
  }
  if (Progress) std::cerr << "\n";
  Print(O, Report);
  return Report.ExitCode();
}

int RunOneTrialHere(const TLabOptions& O) {
  const auto Report = [&O](const TTrialResult& R) {
    if (O.TrialChild) {
      PrintTrialForParent(R);
    } else {
      TRunReport Run;
      Run.Add(R);
      Print(O, Run);
    }
  };
  const TTrialResult R = RunTrial(O, [&Report](const TTrialResult& Frozen) {
    Report(Frozen);
    std::_Exit(kExitFreeze);  // the main thread will never come back
  });
  Report(R);
  return kExitAllEnded;
}

}  // namespace

int main(int Argc, char** Argv) {
  const TParseResult Parsed = ParseLabOptions(Argc, Argv);
  if (!Parsed.Options) {
    (Parsed.ExitCode == kExitAllEnded ? std::cout : std::cerr) << Parsed.Message;
    return Parsed.ExitCode;
  }
  const TLabOptions& O = *Parsed.Options;
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);  // the lab never needs a display
  if (O.Trials > 1 && !O.TrialChild) return RunTrials(O);
  return RunOneTrialHere(O);
}
