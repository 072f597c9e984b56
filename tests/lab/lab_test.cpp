// deadlock-lab from the outside: its verdicts, its diagnosis, its exit codes and its usage errors.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "support/ChildProcess.h"

using namespace std::chrono_literals;

namespace {

struct TRun {
  int ExitCode = -1;
  std::string Output;
};

TRun RunLab(std::vector<std::string> Args, bool MergeStderr = false) {
  Args.insert(Args.begin(), DEADLOCK_LAB_EXE);
  ChildProcess Lab(Args, MergeStderr);
  const auto Status = Lab.WaitForExit(240s);
  TRun R;
  R.Output = Lab.Output();
  if (Status && WIFEXITED(*Status)) R.ExitCode = WEXITSTATUS(*Status);
  return R;
}

// The number after "Key": in a JSON text, or -1.
long JsonNumber(const std::string& Json, const std::string& Key) {
  std::smatch M;
  if (!std::regex_search(Json, M, std::regex("\"" + Key + "\":(-?[0-9]+)"))) return -1;
  return std::stol(M[1]);
}

std::string JsonString(const std::string& Json, const std::string& Key) {
  std::smatch M;
  if (!std::regex_search(Json, M, std::regex("\"" + Key + "\":\"([^\"]*)\""))) return "";
  return M[1];
}

constexpr int kFreeze = 3;

TEST(LabFreeze, ForcedPlainOrderIsReportedWithTheHeldRequestOfTheAwaitedTarget) {
  // One pair, source first: the batch is [source, target], and the source's WaitFor runs first.
  const TRun R = RunLab({"--kind", "plain", "--order", "source-first", "--pairs", "1", "--watchdog",
                         "300", "--json"});
  ASSERT_EQ(R.ExitCode, kFreeze) << R.Output;
  EXPECT_EQ(JsonNumber(R.Output, "freezes"), 1);
  EXPECT_EQ(JsonNumber(R.Output, "batch_size"), 2);
  EXPECT_EQ(JsonString(R.Output, "running"), "click 1 pair 1 source");
  EXPECT_EQ(JsonString(R.Output, "wait_for"), "click 1 pair 1 target");
  EXPECT_EQ(JsonString(R.Output, "awaited"), "click 1 pair 1 target");
  EXPECT_EQ(JsonNumber(R.Output, "held_in_pass"), 1);
  EXPECT_EQ(JsonNumber(R.Output, "held_position"), 2);
}

TEST(LabFreeze, WithManyPairsTheStuckWaitIsForTheRunningSourcesOwnTarget) {
  const TRun R =
      RunLab({"--kind", "plain", "--order", "source-first", "--watchdog", "300", "--json"});
  ASSERT_EQ(R.ExitCode, kFreeze) << R.Output;
  EXPECT_EQ(JsonNumber(R.Output, "batch_size"), 20) << "all twenty requests in one batch";
  const std::string Running = JsonString(R.Output, "running");
  const std::string Awaited = JsonString(R.Output, "awaited");
  ASSERT_NE(Running.find(" source"), std::string::npos) << R.Output;
  EXPECT_EQ(Awaited, Running.substr(0, Running.size() - 6) + "target");
  EXPECT_GT(JsonNumber(R.Output, "held_position"), JsonNumber(R.Output, "running_position"));
}

TEST(LabFreeze, TextReportExplainsTheFreeze) {
  const TRun R =
      RunLab({"--kind", "plain", "--order", "source-first", "--pairs", "1", "--watchdog", "300"});
  ASSERT_EQ(R.ExitCode, kFreeze) << R.Output;
  EXPECT_NE(R.Output.find("FROZEN"), std::string::npos) << R.Output;
  EXPECT_NE(R.Output.find("WaitFor(click 1 pair 1 target)"), std::string::npos) << R.Output;
  EXPECT_NE(R.Output.find("held at position 2 of the batch of pass 1"), std::string::npos)
      << R.Output;
  EXPECT_NE(R.Output.find("freezes: 1"), std::string::npos) << R.Output;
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
  const long Pairs = 10L * std::stol(C.Clicks) * std::stol(C.Trials);
  EXPECT_EQ(JsonNumber(R.Output, "freezes"), 0);
  EXPECT_EQ(JsonNumber(R.Output, "pairs_started"), Pairs);
  EXPECT_EQ(JsonNumber(R.Output, "pairs_ended"), Pairs);
  EXPECT_EQ(JsonNumber(R.Output, "count"), std::stol(C.Clicks) * std::stol(C.Trials))
      << "every click timed to its last pair";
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
  EXPECT_EQ(JsonNumber(R.Output, "trials"), 3);
  EXPECT_EQ(JsonNumber(R.Output, "freezes"), 3);
  EXPECT_NE(R.Output.find("\"freeze_rate\":1.000000"), std::string::npos) << R.Output;
}

struct TBadUsage {
  std::vector<std::string> Args;
  const char* Says;
};

void PrintTo(const TBadUsage& U, std::ostream* Os) {
  for (const std::string& A : U.Args) *Os << A << " ";
}

class LabUsage : public testing::TestWithParam<TBadUsage> {};

TEST_P(LabUsage, BadOptionsPrintWhatIsWrongAndTheUsageAndExit2) {
  const TRun R = RunLab(GetParam().Args, true);
  EXPECT_EQ(R.ExitCode, 2) << R.Output;
  EXPECT_NE(R.Output.find(GetParam().Says), std::string::npos) << R.Output;
  EXPECT_NE(R.Output.find("Usage:"), std::string::npos) << R.Output;
}

INSTANTIATE_TEST_SUITE_P(
    Options, LabUsage,
    testing::Values(TBadUsage{{}, "--kind is required"}, TBadUsage{{"--kind", "bogus"}, "bogus"},
                    TBadUsage{{"--kind", "safe", "--clicks", "0"}, "--clicks"},
                    TBadUsage{{"--kind", "safe", "--clicks", "many"}, "many"},
                    TBadUsage{{"--kind", "safe", "--pairs", "-3"}, "--pairs"},
                    TBadUsage{{"--kind", "safe", "--order", "sideways"}, "sideways"},
                    TBadUsage{{"--kind", "safe", "--watchdog", "10"}, "--watchdog"},
                    TBadUsage{{"--kind", "safe", "--frobnicate"}, "--frobnicate"}));

TEST(LabUsage, HelpDocumentsTheExitCodes) {
  const TRun R = RunLab({"--help"});
  EXPECT_EQ(R.ExitCode, 0);
  EXPECT_NE(R.Output.find("3 a freeze was detected"), std::string::npos) << R.Output;
}

}  // namespace
