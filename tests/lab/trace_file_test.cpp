// deadlock-lab --trace: the file opens as a Chrome trace, with named tracks, paired flows bound
// inside slices, the held requests marked, the wait that can never end marked and the diagnosis
// as a global instant; a safe run has every request run and nothing held.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/ChildProcess.h"

using namespace std::chrono_literals;
using json = nlohmann::json;

namespace {

struct TTraced {
  int ExitCode = -1;
  std::string Output;
  json Trace;
};

TTraced RunLabWithTrace(std::vector<std::string> Args, const std::string& Name) {
  const std::string Path = testing::TempDir() + Name + "." + std::to_string(::getpid()) + ".json";
  Args.insert(Args.begin(), DEADLOCK_LAB_EXE);
  Args.insert(Args.end(), {"--trace", Path});
  ChildProcess Lab(Args, true);
  const auto Status = Lab.WaitForExit(120s);
  TTraced T;
  T.Output = Lab.Output();
  if (Status && WIFEXITED(*Status)) T.ExitCode = WEXITSTATUS(*Status);
  std::ifstream In(Path);
  T.Trace = json::parse(In, nullptr, false);
  std::remove(Path.c_str());
  return T;
}

const json& Events(const TTraced& T) { return T.Trace.at("traceEvents"); }

std::map<long, std::string> TrackNames(const TTraced& T) {
  std::map<long, std::string> Names;
  for (const json& E : Events(T))
    if (E["ph"] == "M" && E["name"] == "thread_name")
      Names[E["tid"].get<long>()] = E["args"]["name"];
  return Names;
}

long TrackOf(const TTraced& T, const std::string& Name) {
  for (const auto& [Tid, N] : TrackNames(T))
    if (N == Name) return Tid;
  return -1;
}

// Whether a complete slice on track Tid encloses the moment Ts (where a flow end binds).
bool InsideASlice(const TTraced& T, long Tid, double Ts) {
  for (const json& E : Events(T)) {
    if (E["ph"] != "X" || E["tid"].get<long>() != Tid) continue;
    const double Start = E["ts"], Dur = E["dur"];
    if (Start <= Ts && Ts <= Start + Dur) return true;
  }
  return false;
}

// Every flow start has one end with its id, each bound inside a slice; returns the pairs.
std::map<long, std::pair<json, json>> CheckFlows(const TTraced& T) {
  std::map<long, std::pair<json, json>> Flows;
  for (const json& E : Events(T)) {
    if (E["ph"] == "s") Flows[E["id"].get<long>()].first = E;
    if (E["ph"] == "f") Flows[E["id"].get<long>()].second = E;
  }
  for (const auto& [Id, Flow] : Flows) {
    EXPECT_FALSE(Flow.first.is_null()) << "flow " << Id << " has no start";
    EXPECT_FALSE(Flow.second.is_null()) << "flow " << Id << " has no end";
    if (Flow.first.is_null() || Flow.second.is_null()) continue;
    EXPECT_EQ(Flow.second["bp"], "e") << "flow " << Id << " binds to its enclosing slice";
    EXPECT_TRUE(InsideASlice(T, Flow.first["tid"], Flow.first["ts"])) << "flow " << Id;
    EXPECT_TRUE(InsideASlice(T, Flow.second["tid"], Flow.second["ts"])) << "flow " << Id;
  }
  return Flows;
}

TEST(LabTrace, AForcedFreezeShowsTheBatchTheHeldRequestTheStuckWaitAndTheDiagnosis) {
  const TTraced T = RunLabWithTrace(
      {"--kind", "plain", "--order", "source-first", "--pairs", "2", "--watchdog", "300"},
      "forced_freeze");
  ASSERT_EQ(T.ExitCode, 3) << T.Output;
  ASSERT_TRUE(T.Trace.is_object()) << "the trace file is not JSON";

  const long Main = TrackOf(T, "main");
  ASSERT_GE(Main, 0);
  for (const char* Worker : {"click 1 pair 1 target", "click 1 pair 1 source",
                             "click 1 pair 2 target", "click 1 pair 2 source"}) {
    EXPECT_GE(TrackOf(T, Worker), 0) << "no track named " << Worker;
  }
  EXPECT_EQ(CheckFlows(T).size(), 4u) << "one flow per request of the batch";

  // The main thread: the pass of the whole click's batch, its first request running, and in it
  // the WaitFor that can never end.
  json Pass, Running, Wait;
  for (const json& E : Events(T)) {
    if (E["ph"] != "X" || E["tid"] != Main) continue;
    if (E["cat"] == "pass") Pass = E;
    if (E["cat"] == "request") Running = E;
    if (E["args"].value("never_ends", false)) Wait = E;
  }
  ASSERT_FALSE(Pass.is_null());
  ASSERT_FALSE(Running.is_null());
  ASSERT_FALSE(Wait.is_null()) << "no WaitFor marked as never ending";
  EXPECT_EQ(Pass["args"]["batch_size"], 4);
  EXPECT_EQ(Running["args"]["position"], 1);
  const std::string Awaited = Wait["args"]["awaited"];
  const std::string Source = Running["args"]["thread"];
  ASSERT_EQ(Source.substr(Source.size() - 7), " source");
  EXPECT_EQ(Awaited, Source.substr(0, Source.size() - 7) + " target")
      << "the running source waits for its own target";

  // The awaited target's request is held in that batch: marked on its track and in the batch.
  const long Target = TrackOf(T, Awaited);
  json Held;
  for (const json& E : Events(T))
    if (E["ph"] == "X" && E["tid"] == Target && E["args"].value("held", false)) Held = E;
  ASSERT_FALSE(Held.is_null()) << "the awaited target's request is not marked held";
  EXPECT_TRUE(Held["args"].value("awaited_by_stuck_wait", false));
  bool InBatch = false;
  for (const json& Entry : Pass["args"]["batch"])
    InBatch |= Entry["thread"] == Awaited && Entry["held"] == true &&
               Entry["position"] == Held["args"]["position"];
  EXPECT_TRUE(InBatch) << Pass["args"]["batch"].dump();

  json Diagnosis;
  for (const json& E : Events(T))
    if (E["ph"] == "i" && E["name"] == "FROZEN") Diagnosis = E;
  ASSERT_FALSE(Diagnosis.is_null()) << "no diagnosis instant";
  EXPECT_EQ(Diagnosis["s"], "g") << "of global scope";
  EXPECT_NE(Diagnosis["args"]["diagnosis"].get<std::string>().find("WaitFor(" + Awaited + ")"),
            std::string::npos);
  for (const json& E : Events(T)) {
    if (E.contains("ts")) {
      EXPECT_LE(E["ts"].get<double>(), Diagnosis["ts"].get<double>() + 1e-3) << "after the end";
    }
  }
}

TEST(LabTrace, ASafeRunRunsEveryRequestAndHoldsNone) {
  const TTraced T = RunLabWithTrace({"--kind", "safe", "--clicks", "3"}, "safe_run");
  ASSERT_EQ(T.ExitCode, 0) << T.Output;
  ASSERT_TRUE(T.Trace.is_object()) << "the trace file is not JSON";
  EXPECT_EQ(CheckFlows(T).size(), 60u) << "3 clicks of 10 pairs, one request per thread";
  std::set<std::string> Names;
  for (const auto& [Tid, Name] : TrackNames(T)) Names.insert(Name);
  EXPECT_TRUE(Names.count("click 3 pair 10 source")) << "the last thread has a named track";
  int GateOpenings = 0;
  for (const json& E : Events(T)) {
    EXPECT_FALSE(E.contains("args") && E["args"].value("held", false)) << E.dump();
    EXPECT_FALSE(E.contains("args") && E["args"].value("unfinished", false)) << E.dump();
    EXPECT_NE(E["name"], "FROZEN");
    GateOpenings += E["ph"] == "i" && E["cat"] == "gate" && E["name"] != "gate closed";
  }
  EXPECT_EQ(GateOpenings, 60) << "every safe request opened the gate";
}

// A trace that cannot be written is known before the run where it can be: bad usage, exit 2, the
// reason on standard error, no run and nothing left behind.
struct TUnwritable {
  const char* Name;
  std::string Path;
  const char* Says;
};

class LabTraceUnwritable : public testing::TestWithParam<TUnwritable> {};

TEST_P(LabTraceUnwritable, IsBadUsageBeforeTheRunStarts) {
  const TUnwritable& U = GetParam();
  ChildProcess Lab({DEADLOCK_LAB_EXE, "--kind", "safe", "--json", "--trace", U.Path}, true);
  const auto Status = Lab.WaitForExit(60s);
  ASSERT_TRUE(Status && WIFEXITED(*Status)) << Lab.Output();
  EXPECT_EQ(WEXITSTATUS(*Status), 2) << Lab.Output();
  EXPECT_NE(Lab.Output().find("deadlock-lab: --trace: " + std::string(U.Says)), std::string::npos)
      << Lab.Output();
  EXPECT_EQ(Lab.Output().find("\"pairs_started\""), std::string::npos) << "no run, no report";
  EXPECT_NE(::access("-", F_OK), 0) << "no file named '-'";
}

INSTANTIATE_TEST_SUITE_P(
    Paths, LabTraceUnwritable,
    testing::Values(TUnwritable{"missing_folder", "/nonexistent-folder/t.json", "cannot write"},
                    TUnwritable{"folder", "/tmp", "cannot write the trace to /tmp: Is a directory"},
                    TUnwritable{"empty", "", "the file name is empty"},
                    TUnwritable{"dash", "-", "standard output is not a trace file"}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// A write that fails as it happens (a full disk) fails the run: exit 1, the reason on standard
// error, in the text report and in the JSON; in one process, in trial processes and on a freeze.
class LabTraceWriteFails : public testing::TestWithParam<std::vector<std::string>> {};

TEST_P(LabTraceWriteFails, IsAnErrorInTheExitCodeTheTextAndTheJson) {
  for (const bool Json : {false, true}) {
    std::vector<std::string> Args{DEADLOCK_LAB_EXE, "--trace", "/dev/full"};
    Args.insert(Args.end(), GetParam().begin(), GetParam().end());
    if (Json) Args.push_back("--json");
    ChildProcess Lab(Args, true);
    const auto Status = Lab.WaitForExit(120s);
    ASSERT_TRUE(Status && WIFEXITED(*Status)) << Lab.Output();
    EXPECT_EQ(WEXITSTATUS(*Status), 1) << Lab.Output();
    const std::string Why = "cannot write the trace to /dev/full: No space left on device";
    EXPECT_NE(Lab.Output().find("deadlock-lab: " + Why + "\n"), std::string::npos) << Lab.Output();
    if (!Json) {
      EXPECT_NE(Lab.Output().find("ERROR: " + Why + "\n"), std::string::npos) << Lab.Output();
      continue;
    }
    json Report;
    std::istringstream Lines(Lab.Output());
    for (std::string Line; std::getline(Lines, Line);)
      if (!Line.empty() && Line[0] == '{') Report = json::parse(Line, nullptr, false);
    ASSERT_TRUE(Report.is_object()) << Lab.Output();
    EXPECT_EQ(Report["error"], Why);
    EXPECT_EQ(Report["trace_error"], Why);
    EXPECT_EQ(Report["exit_code"], 1);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Runs, LabTraceWriteFails,
    testing::Values(std::vector<std::string>{"--kind", "safe"},
                    std::vector<std::string>{"--kind", "safe", "--trials", "2"},
                    std::vector<std::string>{"--kind", "plain", "--order", "source-first",
                                             "--pairs", "1", "--watchdog", "300"}),
    [](const auto& Info) {
      return Info.index == 0   ? std::string("one_trial")
             : Info.index == 1 ? std::string("trial_processes")
                               : std::string("a_freeze");
    });

}  // namespace
