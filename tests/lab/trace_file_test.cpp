// deadlock-lab --trace: the file opens as a Chrome trace, with named tracks, paired flows bound
// inside slices, the held requests marked, the wait that can never end marked and the diagnosis
// as a global instant; a safe run has every request run and nothing held.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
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

// MergeStderr false: Output is the report alone (for --json).
TTraced RunLabWithTrace(std::vector<std::string> Args, const std::string& Name,
                        bool MergeStderr = true) {
  const std::string Path = testing::TempDir() + Name + "." + std::to_string(::getpid()) + ".json";
  Args.insert(Args.begin(), DEADLOCK_LAB_EXE);
  Args.insert(Args.end(), {"--trace", Path});
  ChildProcess Lab(Args, MergeStderr);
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

// Every flow start has one end with its id, each exactly at the start of a slice on its track;
// returns the pairs.
std::map<long, std::pair<json, json>> CheckFlows(const TTraced& T) {
  std::map<long, std::pair<json, json>> Flows;
  std::set<std::pair<long, double>> SliceStarts;  // where a flow's end binds
  for (const json& E : Events(T)) {
    if (E["ph"] == "X") SliceStarts.emplace(E["tid"].get<long>(), E["ts"].get<double>());
    if (E["ph"] == "s") Flows[E["id"].get<long>()].first = E;
    if (E["ph"] == "f") Flows[E["id"].get<long>()].second = E;
  }
  for (const auto& [Id, Flow] : Flows) {
    EXPECT_FALSE(Flow.first.is_null()) << "flow " << Id << " has no start";
    EXPECT_FALSE(Flow.second.is_null()) << "flow " << Id << " has no end";
    if (Flow.first.is_null() || Flow.second.is_null()) continue;
    EXPECT_EQ(Flow.second["bp"], "e") << "flow " << Id << " binds to its enclosing slice";
    for (const json* End : {&Flow.first, &Flow.second}) {
      EXPECT_TRUE(SliceStarts.count({(*End)["tid"].get<long>(), (*End)["ts"].get<double>()}))
          << "flow " << Id << " does not start or end exactly where a slice starts";
    }
  }
  return Flows;
}

// A counter's values in time order.
std::vector<long> CounterValues(const TTraced& T, const std::string& Name) {
  std::vector<std::pair<double, long>> Points;
  for (const json& E : Events(T))
    if (E["ph"] == "C" && E["name"] == Name)
      Points.emplace_back(E["ts"].get<double>(), E["args"].begin().value().get<long>());
  std::stable_sort(Points.begin(), Points.end(),
                   [](const auto& X, const auto& Y) { return X.first < Y.first; });
  std::vector<long> Values;
  for (const auto& P : Points) Values.push_back(P.second);
  return Values;
}

TEST(LabTrace, AForcedFreezeShowsTheBatchTheHeldRequestTheStuckWaitAndTheDiagnosis) {
  const TTraced T = RunLabWithTrace(
      {"--kind", "plain", "--order", "source-first", "--pairs", "2", "--watchdog", "300"},
      "forced_freeze");
  ASSERT_EQ(T.ExitCode, 3) << T.Output;
  ASSERT_TRUE(T.Trace.is_object()) << "the trace file is not JSON";

  const long Main = TrackOf(T, "main");
  ASSERT_GE(Main, 0);
  for (const char* Worker : {"plain click 1 pair 1 target", "plain click 1 pair 1 source",
                             "plain click 1 pair 2 target", "plain click 1 pair 2 source"}) {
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

// One freeze, reported three ways: the JSON report, the trace's slices and the trace's diagnosis
// name the same pass and the same positions.
TEST(LabTrace, TheReportAndTheTraceNumberTheFrozenPassAndItsPositionsAlike) {
  const TTraced T = RunLabWithTrace(
      {"--kind", "plain", "--order", "source-first", "--pairs", "1", "--watchdog", "300", "--json"},
      "numbering", false);
  ASSERT_EQ(T.ExitCode, 3) << T.Output;
  ASSERT_TRUE(T.Trace.is_object()) << "the trace file is not JSON";
  const json Report = json::parse(T.Output, nullptr, false);
  ASSERT_TRUE(Report.is_object()) << T.Output;
  const json& D = Report["first_diagnosis"];
  const json& Stuck = D["stuck_waits"].at(0);
  const long Pass = D["frames"].at(0)["pass"];
  ASSERT_EQ(Stuck["held_in_pass"], Pass) << D.dump();

  json PassSlice, Running, Held, Frozen;
  for (const json& E : Events(T)) {
    if (E["ph"] == "X" && E["cat"] == "pass" && E["args"]["pass"] == Pass) PassSlice = E;
    if (E["ph"] == "X" && E["cat"] == "request" && E["args"]["pass"] == Pass) Running = E;
    if (E["ph"] == "X" && E["args"].value("held", false)) Held = E;
    if (E["ph"] == "i" && E["name"] == "FROZEN") Frozen = E;
  }
  ASSERT_FALSE(PassSlice.is_null()) << "no pass " << Pass << " in the trace";
  EXPECT_EQ(PassSlice["args"]["batch_size"], D["frames"][0]["batch_size"]);
  ASSERT_FALSE(Running.is_null()) << "no request run in pass " << Pass;
  EXPECT_EQ(Running["args"]["position"], Stuck["running_position"]);
  ASSERT_FALSE(Held.is_null());
  EXPECT_EQ(Held["args"]["pass"], Pass);
  EXPECT_EQ(Held["args"]["position"], Stuck["held_position"]);
  ASSERT_FALSE(Frozen.is_null());
  const json& Said = Frozen["args"]["stuck_waits"].at(0);
  EXPECT_EQ(Said["held_in_pass"], Pass);
  EXPECT_EQ(Said["held_position"], Stuck["held_position"]);
  const std::string Text = Frozen["args"]["diagnosis"];
  EXPECT_NE(Text.find("held at position " + Stuck["held_position"].dump() +
                      " of the batch of pass " + std::to_string(Pass)),
            std::string::npos)
      << Text;
}

TEST(LabTrace, ASafeRunRunsEveryRequestAndHoldsNone) {
  const TTraced T = RunLabWithTrace({"--kind", "safe", "--clicks", "3"}, "safe_run");
  ASSERT_EQ(T.ExitCode, 0) << T.Output;
  ASSERT_TRUE(T.Trace.is_object()) << "the trace file is not JSON";
  EXPECT_EQ(CheckFlows(T).size(), 60u) << "3 clicks of 10 pairs, one request per thread";
  std::set<std::string> Names;
  for (const auto& [Tid, Name] : TrackNames(T)) Names.insert(Name);
  EXPECT_TRUE(Names.count("safe click 3 pair 10 source")) << "the last thread has a named track";
  int GateOpenings = 0;
  for (const json& E : Events(T)) {
    EXPECT_FALSE(E.contains("args") && E["args"].value("held", false)) << E.dump();
    EXPECT_FALSE(E.contains("args") && E["args"].value("unfinished", false)) << E.dump();
    EXPECT_NE(E["name"], "FROZEN");
    GateOpenings += E["ph"] == "i" && E["cat"] == "gate" && E["name"] != "gate closed";
  }
  EXPECT_EQ(GateOpenings, 60) << "every safe request opened the gate";

  // Counts over time: each goes up while the clicks run and is back to zero once all ended.
  for (const char* Counter : {"queue length", "waiting at the gate", "threads alive"}) {
    const std::vector<long> Values = CounterValues(T, Counter);
    ASSERT_FALSE(Values.empty()) << "no counter " << Counter;
    EXPECT_GE(*std::max_element(Values.begin(), Values.end()), 1) << Counter;
    EXPECT_GE(*std::min_element(Values.begin(), Values.end()), 0) << Counter;
    EXPECT_EQ(Values.back(), 0) << Counter << " once every pair has ended";
  }
  const std::vector<long> Alive = CounterValues(T, "threads alive");
  EXPECT_LE(*std::max_element(Alive.begin(), Alive.end()), 60);
  const json& Other = T.Trace["otherData"];
  EXPECT_EQ(Other["complete"], true) << Other.dump();
  EXPECT_EQ(Other["records_dropped"], 0);
  EXPECT_EQ(T.Output.find("dropped"), std::string::npos) << T.Output;
}

// A run longer than the rings hold: the trace says, in the file and on standard error, what it
// dropped and the span it still covers completely, and holds nothing from before that span
// that would pass for complete.
TEST(LabTrace, ALongRunSaysWhatTheRingsDroppedAndWhatTheTraceStillCovers) {
  const TTraced T = RunLabWithTrace({"--kind", "safe", "--clicks", "300"}, "long_run");
  ASSERT_EQ(T.ExitCode, 0) << T.Output;
  ASSERT_TRUE(T.Trace.is_object()) << "the trace file is not JSON";
  const json& Other = T.Trace["otherData"];
  EXPECT_EQ(Other["complete"], false) << Other.dump();
  EXPECT_GT(Other["records_dropped"].get<long>(), 0) << Other.dump();
  const double From = Other["covers_from_us"], Completely = Other["covers_completely_from_us"],
               To = Other["covers_to_us"];
  EXPECT_LE(From, Completely);
  EXPECT_LT(Completely, To);
  EXPECT_NE(T.Output.find("dropped"), std::string::npos) << T.Output;
  EXPECT_NE(T.Output.find(Other["coverage"].get<std::string>()), std::string::npos)
      << "standard error says what the file says";
  CheckFlows(T);
  for (const char* Counter : {"queue length", "waiting at the gate", "threads alive"}) {
    const std::vector<long> Values = CounterValues(T, Counter);
    ASSERT_FALSE(Values.empty()) << Counter;
    EXPECT_GE(*std::min_element(Values.begin(), Values.end()), 0) << Counter;
  }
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
                    TUnwritable{"folder", "/tmp", "cannot write to /tmp: Is a directory"},
                    TUnwritable{"empty", "", "the file name is empty"},
                    TUnwritable{"dash", "-", "standard output is not supported"}),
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

// A trace cut off by a failing write (here a file-size limit, which makes the write fail with
// EFBIG once SIGXFSZ is ignored) leaves the file it was to replace as it was, and nothing
// half-written beside it.
TEST(LabTrace, ATraceThatCannotBeWrittenKeepsTheOldFile) {
  const std::string Folder = testing::TempDir() + "trace_keep." + std::to_string(::getpid());
  std::filesystem::create_directories(Folder);
  const std::string Old = Folder + "/old.json";
  std::ofstream(Old) << "a trace written before";
  ChildProcess Lab({"/bin/sh", "-c", "trap '' XFSZ; ulimit -f 4; exec \"$0\" \"$@\"",
                    DEADLOCK_LAB_EXE, "--kind", "safe", "--trace", Old},
                   true);
  const auto Status = Lab.WaitForExit(120s);
  ASSERT_TRUE(Status && WIFEXITED(*Status)) << Lab.Output();
  EXPECT_EQ(WEXITSTATUS(*Status), 1) << Lab.Output();
  EXPECT_NE(Lab.Output().find("cannot write the trace to " + Old + ": File too large"),
            std::string::npos)
      << Lab.Output();
  std::ifstream In(Old);
  std::string Kept((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
  EXPECT_EQ(Kept, "a trace written before");
  std::size_t Files = 0;
  for ([[maybe_unused]] const auto& E : std::filesystem::directory_iterator(Folder)) ++Files;
  EXPECT_EQ(Files, 1u) << "a half-written file left beside the trace";
  std::filesystem::remove_all(Folder);
}

}  // namespace
