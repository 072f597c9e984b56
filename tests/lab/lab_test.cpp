// deadlock-lab from the outside: its verdicts, its diagnosis, its exit codes, its usage errors, its
// output, and what it does when it is interrupted or cannot make a thread.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lab/Report.h"
#include "platform/threads/Sanitizers.h"
#include "support/ChildProcess.h"

using namespace std::chrono_literals;
using nlohmann::json;

namespace {

struct TRun {
  int ExitCode = -1;
  std::string Output;
  json Json;  // the last line of the output that is a JSON object, or null
};

// The last line of Output that parses as a JSON object.
json LastJsonLine(const std::string& Output) {
  json Found;
  std::istringstream Lines(Output);
  for (std::string Line; std::getline(Lines, Line);) {
    json Parsed = json::parse(Line, nullptr, false);
    if (!Parsed.is_discarded() && Parsed.is_object()) Found = std::move(Parsed);
  }
  return Found;
}

TRun Finish(ChildProcess& Lab, std::chrono::milliseconds Timeout) {
  const auto Status = Lab.WaitForExit(Timeout);
  TRun R;
  R.Output = Lab.Output();
  if (Status && WIFEXITED(*Status)) R.ExitCode = WEXITSTATUS(*Status);
  if (Status && WIFSIGNALED(*Status))
    R.Output += "\n(killed by signal " + std::to_string(WTERMSIG(*Status)) + ")";
  if (!Status) R.Output += "\n(did not end in time)";
  R.Json = LastJsonLine(R.Output);
  return R;
}

std::vector<std::string> LabCommand(std::vector<std::string> Args) {
  Args.insert(Args.begin(), DEADLOCK_LAB_EXE);
  return Args;
}

TRun RunLab(std::vector<std::string> Args, bool MergeStderr = false,
            std::chrono::milliseconds Timeout = 240s) {
  ChildProcess Lab(LabCommand(std::move(Args)), MergeStderr);
  return Finish(Lab, Timeout);
}

TRun RunLabWith(std::vector<std::string> Args, const TChildOptions& Options,
                std::chrono::milliseconds Timeout = 240s) {
  ChildProcess Lab(LabCommand(std::move(Args)), Options);
  return Finish(Lab, Timeout);
}

constexpr int kFreeze = 3;

TEST(LabFreeze, ForcedPlainOrderIsReportedWithTheHeldRequestOfTheAwaitedTarget) {
  // One pair, source first: the batch is [source, target], and the source's WaitFor runs first.
  const TRun R = RunLab({"--kind", "plain", "--order", "source-first", "--pairs", "1", "--watchdog",
                         "300", "--json"});
  ASSERT_EQ(R.ExitCode, kFreeze) << R.Output;
  const json& J = R.Json;
  EXPECT_EQ(J["freezes"], 1);
  const json& D = J["first_diagnosis"];
  EXPECT_EQ(D["frames"][0]["batch_size"], 2) << R.Output;
  EXPECT_EQ(D["frames"][0]["running"], "plain click 1 pair 1 source");
  EXPECT_EQ(D["frames"][1]["wait_for"], "plain click 1 pair 1 target");
  ASSERT_EQ(D["stuck_waits"].size(), 1U) << R.Output;
  const json& Stuck = D["stuck_waits"][0];
  EXPECT_EQ(Stuck["kind"], "held_in_batch");
  EXPECT_EQ(Stuck["awaited"], "plain click 1 pair 1 target");
  EXPECT_EQ(Stuck["held_in_pass"], D["frames"][0]["pass"])
      << "held in the pass that runs the source";
  EXPECT_EQ(Stuck["held_position"], 2);
  // No click ended: its times are unknown, not zero. The stall is the freeze itself.
  EXPECT_EQ(J["click_to_end_ms"]["count"], 0);
  EXPECT_TRUE(J["click_to_end_ms"]["median"].is_null()) << R.Output;
  EXPECT_TRUE(J["click_to_end_ms"]["max"].is_null()) << R.Output;
  EXPECT_GE(J["longest_stall_ms"].get<long>(), D["away_from_loop_ms"].get<long>()) << R.Output;
}

TEST(LabFreeze, WithManyPairsTheStuckWaitIsForTheRunningSourcesOwnTarget) {
  const TRun R =
      RunLab({"--kind", "plain", "--order", "source-first", "--watchdog", "300", "--json"});
  ASSERT_EQ(R.ExitCode, kFreeze) << R.Output;
  const json& D = R.Json["first_diagnosis"];
  EXPECT_EQ(D["frames"][0]["batch_size"], 20) << "all twenty requests in one batch";
  const std::string Running = D["frames"][0]["running"];
  const json& Stuck = D["stuck_waits"][0];
  const std::string Awaited = Stuck["awaited"];
  ASSERT_NE(Running.find(" source"), std::string::npos) << R.Output;
  EXPECT_EQ(Awaited, Running.substr(0, Running.size() - 6) + "target");
  EXPECT_GT(Stuck["held_position"].get<int>(), Stuck["running_position"].get<int>());
}

TEST(LabFreeze, MixedClickPutsBothKindsInOneBatchAndFreezesBehindTheStartedSafeRequest) {
  // Source first, the safe pairs made first: the first batch holds the one safe request that the
  // gate let in, ahead of both plain pairs' requests; the safe request runs to its end (its
  // target's request comes into a fresh queue) and the plain source behind it then waits for
  // its own target, held further on in the same batch.
  const TRun R = RunLab({"--kind", "mixed", "--order", "source-first", "--pairs", "2", "--watchdog",
                         "300", "--json"});
  ASSERT_EQ(R.ExitCode, kFreeze) << R.Output;
  const json& J = R.Json;
  EXPECT_EQ(J["kind"], "mixed");
  EXPECT_EQ(J["pairs_started"], 4) << "two of each kind";
  const json& D = J["first_diagnosis"];
  EXPECT_EQ(D["frames"][0]["batch_size"], 5) << "four plain requests and one safe: " << R.Output;
  const std::string Running = D["frames"][0]["running"];
  EXPECT_EQ(Running.rfind("plain click 2 ", 0), 0U) << R.Output;
  EXPECT_GT(D["frames"][0]["running_position"].get<int>(), 1) << "a safe request ran first";
  const json& Stuck = D["stuck_waits"][0];
  EXPECT_EQ(Stuck["kind"], "held_in_batch");
  EXPECT_EQ(Stuck["held_in_pass"], D["frames"][0]["pass"]);
}

TEST(LabFreeze, HeldBehindSafeFreezesInsideTheStartedSafeRequestsWait) {
  // The mixed click's freeze that the model finds: the batch [safe source, plain target]; the
  // safe source's WaitFor runs the plain source, which arrived after that batch was taken, in a
  // nested pass, and its WaitFor waits for the plain target held behind the safe request.
  const TRun R = RunLab({"--kind", "mixed", "--order", "held-behind-safe", "--pairs", "1",
                         "--watchdog", "300", "--json"});
  ASSERT_EQ(R.ExitCode, kFreeze) << R.Output;
  const json& F = R.Json["first_diagnosis"]["frames"];
  ASSERT_EQ(F.size(), 4U) << R.Output;
  EXPECT_EQ(F[0]["batch_size"], 2);
  EXPECT_EQ(F[0]["running"], "safe click 1 pair 1 source");
  EXPECT_EQ(F[1]["wait_for"], "safe click 1 pair 1 target");
  EXPECT_EQ(F[2]["running"], "plain click 2 pair 1 source");
  EXPECT_EQ(F[3]["wait_for"], "plain click 2 pair 1 target");
  const json& Stuck = R.Json["first_diagnosis"]["stuck_waits"][0];
  EXPECT_EQ(Stuck["kind"], "held_in_batch");
  EXPECT_EQ(Stuck["awaited"], "plain click 2 pair 1 target");
  EXPECT_EQ(Stuck["held_in_pass"], F[0]["pass"])
      << "held in the outer pass, behind the safe request";
  EXPECT_EQ(Stuck["held_position"], 2);
}

TEST(LabFreeze, TextReportExplainsTheFreeze) {
  const TRun R =
      RunLab({"--kind", "plain", "--order", "source-first", "--pairs", "1", "--watchdog", "300"});
  ASSERT_EQ(R.ExitCode, kFreeze) << R.Output;
  EXPECT_NE(R.Output.find("FROZEN"), std::string::npos) << R.Output;
  EXPECT_NE(R.Output.find("WaitFor(plain click 1 pair 1 target)"), std::string::npos) << R.Output;
  EXPECT_NE(R.Output.find("held at position 2 of the batch of pass "), std::string::npos)
      << R.Output;
  EXPECT_NE(R.Output.find("freezes: 1"), std::string::npos) << R.Output;
  EXPECT_NE(R.Output.find("click to last pair ended: none"), std::string::npos) << R.Output;
  EXPECT_EQ(R.Output.find("0.00 ms"), std::string::npos) << R.Output;
}

struct TSafeCase {
  const char* Order;
  const char* Clicks;
  const char* Trials;
};

void PrintTo(const TSafeCase& C, std::ostream* Os) {
  *Os << C.Order << ", " << C.Clicks << " clicks, " << C.Trials << " trials";
}

class LabSafe : public testing::TestWithParam<TSafeCase> {};

TEST_P(LabSafe, NeverFreezesAndEndsEveryPair) {
  const TSafeCase& C = GetParam();
  const TRun R = RunLab(
      {"--kind", "safe", "--order", C.Order, "--clicks", C.Clicks, "--trials", C.Trials, "--json"});
  ASSERT_EQ(R.ExitCode, 0) << R.Output;
  const long Clicks = std::stol(C.Clicks) * std::stol(C.Trials);
  const json& J = R.Json;
  EXPECT_EQ(J["freezes"], 0);
  EXPECT_EQ(J["pairs_started"], 10 * Clicks);
  EXPECT_EQ(J["pairs_ended"], 10 * Clicks);
  EXPECT_EQ(J["click_to_end_ms"]["count"], Clicks) << "every click timed to its last pair";
  EXPECT_TRUE(J["longest_stall_ms"].is_number_integer()) << R.Output;
  // The per-click rate counts clicks, so many clicks give it a far narrower interval than the
  // per-trial rate of the same run.
  EXPECT_EQ(J["freeze_rate_per_click"], 0.0);
  EXPECT_EQ(J["freeze_rate_per_click_ci95"]["low"], 0.0);
  if (std::stol(C.Clicks) > 1) {
    EXPECT_LT(J["freeze_rate_per_click_ci95"]["high"].get<double>(),
              J["freeze_rate_ci95"]["high"].get<double>())
        << R.Output;
  }
}

TEST(LabSafe, TextReportGivesTheLongestStallAndThePerClickInterval) {
  const TRun R = RunLab({"--kind", "safe", "--clicks", "20"});
  ASSERT_EQ(R.ExitCode, 0) << R.Output;
  EXPECT_NE(R.Output.find("longest stall (main thread away from its loop): "), std::string::npos)
      << R.Output;
  // Wilson, 0 of 20 at 95 %: 0 % to 16.1 %.
  EXPECT_NE(R.Output.find("freeze rate per click: 0.000% of 20 click(s), 95% Wilson interval "
                          "0.000% to 16.113%"),
            std::string::npos)
      << R.Output;
}

INSTANTIATE_TEST_SUITE_P(Orders, LabSafe,
                         testing::Values(TSafeCase{"natural", "200", "1"},
                                         TSafeCase{"source-first", "50", "1"},
                                         TSafeCase{"source-first", "5", "3"}),
                         [](const auto& Info) {
                           std::string Name = std::string(Info.param.Order) + "_" +
                                              Info.param.Clicks + "clicks_" + Info.param.Trials +
                                              "trials";
                           for (char& Ch : Name)
                             if (Ch == '-') Ch = '_';
                           return Name;
                         });

TEST(LabTrials, CountFreezesAcrossFreshProcesses) {
  const TRun R = RunLab({"--kind", "plain", "--order", "source-first", "--pairs", "1", "--trials",
                         "3", "--watchdog", "300", "--json"});
  ASSERT_EQ(R.ExitCode, kFreeze) << R.Output;
  EXPECT_EQ(R.Json["trials"], 3);
  EXPECT_EQ(R.Json["freezes"], 3);
  EXPECT_EQ(R.Json["freeze_rate"], 1.0) << R.Output;
  EXPECT_EQ(R.Json["first_diagnosis"]["stuck_waits"][0]["held_position"], 2) << R.Output;
}

struct TBadUsage {
  std::vector<std::string> Args;
  const char* Says;
};

void PrintTo(const TBadUsage& U, std::ostream* Os) {
  for (const std::string& A : U.Args) *Os << A << " ";
}

class LabUsage : public testing::TestWithParam<TBadUsage> {};

// One line that says what is wrong and where to read more; not the whole help after it.
TEST_P(LabUsage, BadOptionsSayWhatIsWrongInOneLineAndExit2) {
  const TRun R = RunLab(GetParam().Args, true);
  EXPECT_EQ(R.ExitCode, 2) << R.Output;
  EXPECT_NE(R.Output.find(GetParam().Says), std::string::npos) << R.Output;
  EXPECT_EQ(R.Output.rfind("deadlock-lab: ", 0), 0U) << R.Output;
  EXPECT_EQ(R.Output.find('\n'), R.Output.size() - 1) << "not one line:\n" << R.Output;
  EXPECT_NE(R.Output.find("(see --help)\n"), std::string::npos) << R.Output;
}

INSTANTIATE_TEST_SUITE_P(
    Options, LabUsage,
    testing::Values(
        TBadUsage{{}, "--kind is required"},
        TBadUsage{{"--kind", "bogus"}, "--kind: 'bogus' is not one of: plain, safe, mixed"},
        TBadUsage{{"--kind", ""}, "--kind: '' is not one of: plain, safe, mixed"},
        TBadUsage{{"--kind", "safe", "--clicks", "0"},
                  "--clicks: '0' is not in range 1 to 1000000"},
        TBadUsage{{"--kind", "safe", "--clicks", "many"}, "'many' is not a decimal whole number"},
        TBadUsage{{"--kind", "safe", "--clicks", "1e3"}, "'1e3' is not a decimal whole number"},
        TBadUsage{{"--kind", "safe", "--clicks", "2.5"}, "'2.5' is not a decimal whole number"},
        TBadUsage{{"--kind", "safe", "--clicks", "99999999999999999999"}, "is not in range"},
        TBadUsage{{"--kind", "safe", "--interval", "0x3e8"},
                  "--interval: '0x3e8' is not a decimal whole number"},
        TBadUsage{{"--kind", "safe", "--pairs", "-3"}, "--pairs: '-3' is not in range 1 to 5000"},
        TBadUsage{{"--kind", "safe", "--order", "sideways"},
                  "'sideways' is not one of: natural, source-first, held-behind-safe"},
        TBadUsage{{"--kind", "plain", "--order", "held-behind-safe"},
                  "--order held-behind-safe goes with --kind mixed"},
        TBadUsage{{"--kind", "safe", "--watchdog", "10"}, "--watchdog: '10' is not in range"},
        TBadUsage{{"--kind", "safe", "--frobnicate"}, "--frobnicate"},
        TBadUsage{{"--kind", "safe", "stray"}, "stray"},
        // --draw only draws: what shapes a trial or its report would be silently ignored.
        TBadUsage{{"--draw", "t.json", "--picture", "p.png", "--clicks", "3", "--kind", "safe"},
                  "--draw does nothing with --kind, --clicks:"},
        TBadUsage{{"--draw", "t.json", "--picture", "p.svg", "--json", "--trials", "2"},
                  "--draw does nothing with --trials, --json:"},
        TBadUsage{{"--draw", "", "--picture", "p.png"}, "--draw: the file name is empty"}));

TEST(LabUsage, NumbersAreDecimalEvenWithALeadingZero) {
  const TRun R = RunLab({"--kind", "safe", "--clicks", "010", "--interval", "00", "--json"});
  ASSERT_EQ(R.ExitCode, 0) << R.Output;
  EXPECT_EQ(R.Json["clicks_per_trial"], 10) << "not octal 8";
  EXPECT_EQ(R.Json["clicks"], 10);
}

TEST(LabUsage, HelpDocumentsTheRangesAndTheExitCodes) {
  const TRun R = RunLab({"--help"});
  EXPECT_EQ(R.ExitCode, 0);
  for (const char* Says : {"3 a freeze was detected", "130 / 143", "1 to 1000000", "1 to 5000",
                           "50 to 3600000", "0 to 3600000"}) {
    EXPECT_NE(R.Output.find(Says), std::string::npos) << Says << "\n" << R.Output;
  }
}

// --- the report's counts -------------------------------------------------------------------

TTrialResult TrialThat(bool Froze, const char* Error) {
  TTrialResult R;
  R.Clicks = 2;
  R.PairsStarted = 20;
  R.PairsEnded = Froze ? 18 : 20;
  R.Frozen = Froze;
  R.Error = Error;
  return R;
}

constexpr const char* kNoThread = "Thread creation error: Resource temporarily unavailable";

struct TErroredCase {
  const char* Name;
  std::vector<TTrialResult> Trials;
  long Judged;       // trials the rates count
  json Rate;         // per trial; null when none counts
  const char* Says;  // the text report's per-trial rate line
};

void PrintTo(const TErroredCase& C, std::ostream* Os) { *Os << C.Name; }

class LabErroredTrials : public testing::TestWithParam<TErroredCase> {};

// An errored trial (its clicks stopped on a thread that could not be made) is neither a freeze nor
// a trial that ended well: it stays out of both rates, is counted apart, and fails the run.
TEST_P(LabErroredTrials, StayOutOfTheFreezeRatesAndFailTheRun) {
  const TErroredCase& C = GetParam();
  TLabOptions O;
  O.Clicks = 2;
  O.Trials = 3;
  TRunReport Report;
  for (const TTrialResult& T : C.Trials) Report.Add(T);
  json J = json::parse(ReportJson(O, Report).dump());  // not const: a missing field reads null
  EXPECT_EQ(J["trials"], C.Judged) << J.dump();
  EXPECT_EQ(J["trials_errored"], 1) << J.dump();
  EXPECT_EQ(J["freeze_rate"], C.Rate) << J.dump();
  EXPECT_EQ(J["freeze_rate_ci95"].is_null(), C.Judged == 0) << J.dump();
  EXPECT_EQ(J["freeze_rate_per_click"].is_null(), C.Judged == 0) << J.dump();
  EXPECT_EQ(J["exit_code"], 1) << J.dump();
  EXPECT_EQ(Report.ExitCode(), 1);
  const std::string Text = ReportText(O, Report);
  EXPECT_NE(Text.find(std::string("freeze rate per trial: ") + C.Says +
                      " (1 errored trial(s) left out)\n"),
            std::string::npos)
      << Text;
  EXPECT_NE(Text.find("ERROR: " + std::string(kNoThread)), std::string::npos) << Text;
}

INSTANTIATE_TEST_SUITE_P(
    Runs, LabErroredTrials,
    testing::Values(TErroredCase{"OnlyAnErroredOne",
                                 {TrialThat(false, kNoThread)},
                                 0,
                                 nullptr,
                                 "none (no trial(s) to count)"},
                    TErroredCase{"AGoodOneThenAnErroredOne",
                                 {TrialThat(false, ""), TrialThat(false, kNoThread)},
                                 1,
                                 0.0,
                                 "0.0% of 1 trial(s), 95% Wilson interval 0.0% to 79.3%"},
                    // Its pairs froze after the error: a freeze seen, but not one of the rate's.
                    TErroredCase{"AFrozenOneThenAFrozenErroredOne",
                                 {TrialThat(true, ""), TrialThat(true, kNoThread)},
                                 1,
                                 1.0,
                                 "100.0% of 1 trial(s), 95% Wilson interval 20.7% to 100.0%"}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// --- output ---------------------------------------------------------------------------------

TEST(LabOutput, AReportThatCannotBeWrittenIsAnError) {
  TChildOptions ToFullDisk;
  ToFullDisk.OutputFile = "/dev/full";  // what the lab says goes to standard error, read here
  for (const bool Json : {false, true}) {
    std::vector<std::string> Args{"--kind", "safe", "--pairs", "2"};
    if (Json) Args.push_back("--json");
    const TRun R = RunLabWith(Args, ToFullDisk);
    EXPECT_EQ(R.ExitCode, 1) << R.Output;
    EXPECT_NE(R.Output.find("cannot write the report"), std::string::npos) << R.Output;
  }
}

TEST(LabOutput, PrintsOnlyItsOwnLinesEvenWithoutARuntimeDirectoryForQt) {
  // Standard error merged: a Qt warning from the lab or from any trial process would show.
  TChildOptions NoRuntimeDir;
  NoRuntimeDir.MergeStderr = true;
  NoRuntimeDir.UnsetEnvironment = {"XDG_RUNTIME_DIR"};
  for (const char* Trials : {"1", "2"}) {
    const TRun R = RunLabWith({"--kind", "safe", "--trials", Trials, "--json"}, NoRuntimeDir);
    ASSERT_EQ(R.ExitCode, 0) << R.Output;
    const json Whole = json::parse(R.Output, nullptr, false);
    EXPECT_FALSE(Whole.is_discarded()) << "not one JSON object alone:\n" << R.Output;
  }
}

// --- a thread that cannot be created --------------------------------------------------------

constexpr rlim_t kMiB = rlim_t{1} << 20;

// The address space the lab needs for its window and one pair, on this build and this machine:
// the smallest RLIMIT_AS (to 8 MiB) under which a run of one pair ends well. Found once.
rlim_t LabNeeds() {
  static const rlim_t Needs = [] {
    rlim_t Fails = 16 * kMiB;
    rlim_t Passes = 8192 * kMiB;
    while (Passes - Fails > 8 * kMiB) {
      const rlim_t Mid = Fails + (Passes - Fails) / 2;
      TChildOptions Limited;
      Limited.Limits = {{RLIMIT_AS, Mid}};
      const TRun R = RunLabWith({"--kind", "safe", "--pairs", "1"}, Limited, 60s);
      (R.ExitCode == 0 ? Passes : Fails) = Mid;
    }
    return Passes;
  }();
  return Needs;
}

// 128 MiB above what the lab needs holds a few pairs even on 8 MiB stacks, and never 10,000
// threads, whose smallest stacks and guard pages alone take 200 MB.
constexpr rlim_t kRoomForSomePairs = 128 * kMiB;

bool StartsWith(const std::string& Text, const char* Prefix) { return Text.rfind(Prefix, 0) == 0; }

// What the lab may say when it runs out: it could not make a thread, or it had no memory.
bool IsExhaustionError(const std::string& Error) {
  return StartsWith(Error, "Thread creation error: ") || StartsWith(Error, "out of memory: ");
}

class LabThreadCreation : public testing::TestWithParam<const char*> {};

TEST_P(LabThreadCreation, FailureIsReportedThePairsStartedAreWaitedForAndTheLabExits1) {
  if (kUnderASanitizer) GTEST_SKIP() << "a sanitizer reserves more address space than the limit";
  TChildOptions Limited;
  Limited.MergeStderr = true;
  Limited.Limits = {{RLIMIT_AS, LabNeeds() + kRoomForSomePairs}};
  const TRun R = RunLabWith({"--kind", "safe", "--pairs", "5000", "--trials", GetParam(), "--json"},
                            Limited, 60s);
  ASSERT_EQ(R.ExitCode, 1) << R.Output;
  ASSERT_TRUE(R.Json.is_object()) << R.Output;
  const std::string Error = R.Json["error"];
  EXPECT_TRUE(IsExhaustionError(Error)) << R.Output;
  EXPECT_NE(R.Output.find("deadlock-lab: " + Error + "\n"), std::string::npos)
      << "the same text on standard error:\n"
      << R.Output;
  EXPECT_EQ(R.Json["exit_code"], 1);
  // The trial that failed says nothing of how often a click freezes: out of the rate, counted
  // apart, and no trial after it.
  EXPECT_EQ(R.Json["trials"], 0) << R.Output;
  EXPECT_EQ(R.Json["trials_errored"], 1) << R.Output;
  EXPECT_TRUE(R.Json["freeze_rate"].is_null()) << R.Output;
  EXPECT_TRUE(R.Json["freeze_rate_ci95"].is_null()) << R.Output;
  EXPECT_GT(R.Json["pairs_started"].get<long>(), 0) << R.Output;
  // A worker that finds no memory either may leave its pair unable to end: it is counted as it is,
  // and the report says how many were left running when the lab stopped waiting for them.
  const long Left = R.Json["pairs_started"].get<long>() - R.Json["pairs_ended"].get<long>();
  ASSERT_GE(Left, 0) << R.Output;
  if (Left == 0) {
    EXPECT_TRUE(R.Json["stopped_waiting"].is_null()) << R.Output;
  } else {
    ASSERT_TRUE(R.Json["stopped_waiting"].is_string()) << "pairs left running unexplained\n"
                                                       << R.Output;
    const std::string Said = R.Json["stopped_waiting"];
    EXPECT_TRUE(StartsWith(
        Said,
        ("stopped waiting with " + std::to_string(Left) + " pair(s) still running: ").c_str()))
        << Said;
  }
}

INSTANTIATE_TEST_SUITE_P(InProcessAndInTrialProcesses, LabThreadCreation, testing::Values("1", "3"),
                         [](const auto& Info) { return std::string("trials_") + Info.param; });

TEST(LabThreadCreation, TheTextReportNamesTheError) {
  if (kUnderASanitizer) GTEST_SKIP() << "a sanitizer reserves more address space than the limit";
  TChildOptions Limited;
  Limited.Limits = {{RLIMIT_AS, LabNeeds() + kRoomForSomePairs}};
  const TRun R = RunLabWith({"--kind", "safe", "--pairs", "5000"}, Limited, 60s);
  ASSERT_EQ(R.ExitCode, 1) << R.Output;
  const bool Named = R.Output.find("ERROR: Thread creation error: ") != std::string::npos ||
                     R.Output.find("ERROR: out of memory: ") != std::string::npos;
  EXPECT_TRUE(Named) << R.Output;
  EXPECT_NE(R.Output.find("freeze rate per trial: none (no trial(s) to count) (1 errored trial(s) "
                          "left out)"),
            std::string::npos)
      << R.Output;
}

// Memory runs out wherever it does: in a click, in a worker's request, in the report. Whatever
// fails, the lab ends in time, is not killed by a signal, and says what failed in one line.
TEST(LabThreadCreation, UnderAnyAddressSpaceLimitTheLabEndsAndSaysWhatFailedInOneLine) {
  if (kUnderASanitizer) GTEST_SKIP() << "a sanitizer reserves more address space than the limit";
  for (rlim_t Room = 16 * kMiB; Room <= 720 * kMiB; Room += 88 * kMiB) {
    TChildOptions Limited;
    Limited.MergeStderr = true;
    Limited.Limits = {{RLIMIT_AS, LabNeeds() + Room}};
    const TRun R = RunLabWith({"--kind", "safe", "--pairs", "5000", "--watchdog", "500", "--json"},
                              Limited, 60s);
    const std::string Where = std::to_string(Room / kMiB) + " MiB above the lab's needs:\n";
    ASSERT_TRUE(R.ExitCode == 0 || R.ExitCode == 1) << Where << R.Output.substr(0, 4000);
    if (R.ExitCode == 0) continue;
    std::istringstream Lines(R.Output);
    std::vector<std::string> Said;
    for (std::string Line; std::getline(Lines, Line);)
      if (StartsWith(Line, "deadlock-lab: ")) Said.push_back(Line.substr(14));
    ASSERT_EQ(Said.size(), 1U) << Where << R.Output.substr(0, 4000);
    EXPECT_TRUE(IsExhaustionError(Said[0])) << Where << R.Output.substr(0, 4000);
  }
}

// The highest address space Pid has had (VmPeak), in MiB; 0 once it has gone.
long PeakMiB(pid_t Pid) {
  std::ifstream Status("/proc/" + std::to_string(Pid) + "/status");
  for (std::string Key; Status >> Key;) {
    long KiB = 0;
    if (Key == "VmPeak:" && Status >> KiB) return KiB / 1024;
  }
  return 0;
}

// Fault: under an address-space limit the C library's allocator still reserved 64 MiB for each
// thread that found the others' arenas busy (up to 8 per core), until the limit was all but
// used up; whether a thread stack then still fitted depended on what the last reservation left,
// so safe clicks failed under some limits and passed under larger and smaller ones. Under a
// limit the lab keeps to the one arena, and so to what it uses.
TEST(LabAddressLimit, ReservesNoArenaPerThread) {
  if (kUnderASanitizer) GTEST_SKIP() << "a sanitizer reserves more address space than the limit";
  TChildOptions Limited;
  Limited.Limits = {{RLIMIT_AS, 4096 * kMiB}};  // more than the lab ever needs for one click
  // After the first click's twenty threads the lab idles for the interval: its peak is read
  // then, and until it ends.
  ChildProcess Lab(LabCommand({"--kind", "safe", "--clicks", "2", "--interval", "2000"}), Limited);
  long Peak = 0;
  for (auto Deadline = std::chrono::steady_clock::now() + 60s;
       !Lab.WaitForExit(10ms) && std::chrono::steady_clock::now() < Deadline;)
    Peak = std::max(Peak, PeakMiB(Lab.Pid()));
  const TRun R = Finish(Lab, 10s);
  ASSERT_EQ(R.ExitCode, 0) << R.Output;
  // One arena per thread: 20 or more x 64 MiB. What the lab uses: under 300 MiB.
  EXPECT_LT(Peak, 768) << "MiB of address space at the peak";
}

// --- interruptions --------------------------------------------------------------------------

// The processes whose parent is Pid.
std::vector<pid_t> ChildrenOf(pid_t Pid) {
  std::vector<pid_t> Children;
  for (const auto& Entry : std::filesystem::directory_iterator("/proc")) {
    const std::string Name = Entry.path().filename();
    if (Name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream Stat(Entry.path() / "stat");
    std::string Line;
    std::getline(Stat, Line);
    const auto Close = Line.rfind(')');
    if (Close == std::string::npos) continue;
    std::istringstream Fields(Line.substr(Close + 2));
    char State = 0;
    pid_t Parent = 0;
    Fields >> State >> Parent;
    if (Parent == Pid && State != 'Z') Children.push_back(std::stoi(Name));
  }
  return Children;
}

// BLOCKS until Pid has a child, for at most 30 s.
pid_t WaitForAChild(pid_t Pid) {
  const auto Deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < Deadline) {
    const std::vector<pid_t> Children = ChildrenOf(Pid);
    if (!Children.empty()) return Children[0];
    std::this_thread::sleep_for(10ms);
  }
  return -1;
}

// BLOCKS until SIGINT and SIGTERM are blocked in Pid's main thread (the lab takes them on a
// thread of its own), for at most 30 s.
bool WaitUntilSignalsTaken(pid_t Pid) {
  const auto Deadline = std::chrono::steady_clock::now() + 30s;
  const unsigned long Wanted = (1UL << (SIGINT - 1)) | (1UL << (SIGTERM - 1));
  while (std::chrono::steady_clock::now() < Deadline) {
    std::ifstream Status("/proc/" + std::to_string(Pid) + "/status");
    for (std::string Key; Status >> Key;) {
      std::string Value;
      Status >> Value;
      if (Key == "SigBlk:" && (std::stoul(Value, nullptr, 16) & Wanted) == Wanted) return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// BLOCKS until Pid has gone (ended and reaped by whoever is its parent now), for at most 10 s;
// kills it if it has not.
bool GoneOrKill(pid_t Pid) {
  const auto Deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < Deadline) {
    int Status = 0;
    if (::waitpid(Pid, &Status, WNOHANG) == Pid) return true;  // ours now: we reap it
    if (::kill(Pid, 0) != 0 && errno == ESRCH) return true;
    std::this_thread::sleep_for(10ms);
  }
  ::kill(Pid, SIGKILL);
  ::waitpid(Pid, nullptr, 0);
  return false;
}

struct TSignalCase {
  const char* Name;
  int Signal;
  int ExitCode;  // -1: the lab cannot report (SIGKILL)
};

void PrintTo(const TSignalCase& C, std::ostream* Os) { *Os << C.Name; }

class LabInterrupted : public testing::TestWithParam<TSignalCase> {
 protected:
  // Orphans of the lab come to this process, so a trial process that outlives the lab can be
  // seen (and reaped) here.
  void SetUp() override { ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }
};

TEST_P(LabInterrupted, TrialProcessesEndWithTheLab) {
  const TSignalCase& C = GetParam();
  // The first trial freezes and stays frozen for a minute: it is running when the signal comes.
  ChildProcess Lab(LabCommand({"--kind", "plain", "--order", "source-first", "--trials", "5",
                               "--watchdog", "60000", "--json"}));
  const pid_t Trial = WaitForAChild(Lab.Pid());
  ASSERT_GT(Trial, 0) << "no trial process appeared";
  ::kill(Lab.Pid(), C.Signal);
  const TRun R = Finish(Lab, 30s);
  EXPECT_TRUE(GoneOrKill(Trial)) << "the trial process outlived the lab";
  if (C.ExitCode < 0) return;
  ASSERT_EQ(R.ExitCode, C.ExitCode) << R.Output;
  EXPECT_EQ(R.Json["interrupted"], true) << R.Output;
  EXPECT_EQ(R.Json["signal"], C.Name) << R.Output;
  EXPECT_EQ(R.Json["trials"], 0) << "no trial finished";
  EXPECT_EQ(R.Json["exit_code"], C.ExitCode);
}

TEST_P(LabInterrupted, ASingleTrialReportsWhatItKnows) {
  const TSignalCase& C = GetParam();
  if (C.ExitCode < 0) GTEST_SKIP() << "nothing can report a SIGKILL";
  ChildProcess Lab(LabCommand({"--kind", "safe", "--clicks", "1000000", "--interval", "1"}));
  ASSERT_TRUE(WaitUntilSignalsTaken(Lab.Pid()));
  ::kill(Lab.Pid(), C.Signal);
  const TRun R = Finish(Lab, 30s);
  ASSERT_EQ(R.ExitCode, C.ExitCode) << R.Output;
  EXPECT_NE(R.Output.find(std::string("INTERRUPTED by ") + C.Name), std::string::npos) << R.Output;
  EXPECT_NE(R.Output.find("clicks: "), std::string::npos) << R.Output;
}

INSTANTIATE_TEST_SUITE_P(Signals, LabInterrupted,
                         testing::Values(TSignalCase{"SIGINT", SIGINT, 130},
                                         TSignalCase{"SIGTERM", SIGTERM, 143},
                                         TSignalCase{"SIGKILL", SIGKILL, -1}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

}  // namespace
