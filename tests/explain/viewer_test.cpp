// safesync-explain as a person or a frozen program starts it: it shows a trace file and a freeze
// folder, it says each kind of bad trace in the one line deadlock-lab --draw gives, and it
// refuses in one line with status 2 a folder not made for a freeze. Throughout, it removes only
// the files a folder's maker wrote when that maker is the process that started it (here this
// test), and touches nothing else, ever.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "explain/ExplanationFiles.h"
#include "support/ChildProcess.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr const char* kShown = "explanation window shown";

struct TRun {
  int ExitCode = -1;
  std::string Output;
};

// BLOCKS until the program has ended (at most 60 s).
TRun RunToEnd(const std::vector<std::string>& Argv) {
  ChildProcess Program(Argv, true);
  const auto Status = Program.WaitForExit(60s);
  TRun R;
  R.Output = Program.Output();
  if (Status && WIFEXITED(*Status)) R.ExitCode = WEXITSTATUS(*Status);
  return R;
}

TRun RunViewer(const std::vector<std::string>& Args) {
  std::vector<std::string> Argv{SAFESYNC_EXPLAIN_EXE};
  Argv.insert(Argv.end(), Args.begin(), Args.end());
  return RunToEnd(Argv);
}

// BLOCKS: starts the viewer on Path and gives what it says once its window is drawn (the lines
// after kShown, at most 30 s for them); the viewer is ended when this returns. Empty when it
// ended without showing, with what it said in Failed.
std::string ShownFor(const std::string& Path, std::string& Failed) {
  ChildProcess Viewer({SAFESYNC_EXPLAIN_EXE, Path}, true);
  if (!Viewer.WaitForLine(kShown, 30000ms)) {
    Viewer.WaitForExit(5s);
    Failed = Viewer.Output();
    return "";
  }
  // Its lines come in one write with that one; this reads whatever else it says meanwhile (it
  // does not end on its own).
  Viewer.WaitForExit(300ms);
  const std::string& Out = Viewer.Output();
  return Out.substr(Out.find(kShown));
}

// A fresh folder of the test's own under the test's temporary directory, gone with the object.
class TScratch {
 public:
  explicit TScratch(const std::string& Name)
      : FRoot(testing::TempDir() + Name + "." + std::to_string(::getpid())) {
    fs::remove_all(FRoot);
    fs::create_directories(FRoot);
  }
  ~TScratch() { fs::remove_all(FRoot); }
  std::string operator/(const std::string& Name) const { return (FRoot / Name).string(); }
  // Every entry under the root (links not followed), with the bytes of each plain file.
  std::map<std::string, std::string> Tree() const {
    std::map<std::string, std::string> Seen;
    for (const fs::directory_entry& E : fs::recursive_directory_iterator(FRoot)) {
      const std::string Name = fs::relative(E.path(), FRoot).string();
      if (E.is_symlink())
        Seen[Name] = "-> " + fs::read_symlink(E.path()).string();
      else if (E.is_directory())
        Seen[Name + "/"] = "";
      else if (E.is_fifo())
        Seen[Name] = "| a pipe";  // not opened: that would wait for a writer
      else
        Seen[Name] = (std::ostringstream() << std::ifstream(E.path()).rdbuf()).str();
    }
    return Seen;
  }

 private:
  fs::path FRoot;
};

void Write(const std::string& Path, const std::string& Bytes) { std::ofstream(Path) << Bytes; }

std::string ReadFile(const std::string& Path) {
  return (std::ostringstream() << std::ifstream(Path).rdbuf()).str();
}

const std::string& FrozenTrace() {
  static const std::string Trace =
      ReadFile(std::string(TRACE_SEEDS) + "/plain-2-pairs-frozen.json");
  return Trace;
}

// The diagnosis the demo's watchdog gives for that freeze (FreezeJson, its text and name).
const char* const kDiagnosis = R"({"away_from_loop_ms": 3012, "frames": [
  {"pass": 1, "batch_size": 2, "running_position": 2, "running": "plain click 1 pair 1 source"},
  {"wait_for": "plain click 1 pair 1 target"},
  {"pass": 2, "batch_size": 2, "running_position": 1, "running": "plain click 1 pair 2 source"},
  {"wait_for": "plain click 1 pair 2 target"}],
 "stuck_waits": [{"kind": "held_in_batch", "awaited": "plain click 1 pair 2 target",
                  "held_in_pass": 2, "held_position": 2, "running_position": 1}],
 "text": "FROZEN: the main thread...", "program": "Deadlock Demo"})";

// What the window says of that freeze, whether read from the trace or from the diagnosis.
const char* const kTheWait =
    "the main thread is running the Synchronize request of thread “plain click 1 pair 2 source” "
    "(position 1 of pass 2), and inside it calls WaitFor: it waits for thread “plain click 1 pair "
    "2 target” to end.";
const char* const kTheHeld =
    "thread “plain click 1 pair 2 target” is itself stopped in Synchronize, and its request is "
    "held at position 2 of the batch of pass 2, behind the request running at position 1.";

// A folder as a frozen program leaves it, with the marker Marker.
void LeaveAs(const std::string& Dir, const std::string& Marker, const std::string& Trace,
             const std::string& Diagnosis) {
  fs::create_directories(Dir);
  Write(Dir + "/" + explanation_files::kMarker, Marker);
  Write(Dir + "/" + explanation_files::kTrace, Trace);
  Write(Dir + "/" + explanation_files::kDiagnosis, Diagnosis);
}

std::string MarkerOf(pid_t Process, const std::string& Tick) {
  return "left for safesync-explain by process " + std::to_string(Process) + " (started at tick " +
         Tick + ")\n";
}

#define EXPECT_HAS(Text, Part) EXPECT_NE((Text).find(Part), std::string::npos) << (Text)

TEST(Viewer, ATraceFileIsShownWithItsFreezeInWordsAndLeftAsItWas) {
  TScratch S("viewer_trace");
  Write(S / "frozen.json", FrozenTrace());
  Write(S / "safe.json", ReadFile(std::string(TRACE_SEEDS) + "/safe-2-pairs.json"));
  const auto Before = S.Tree();
  std::string Failed;
  const std::string Frozen = ShownFor(S / "frozen.json", Failed);
  ASSERT_FALSE(Frozen.empty()) << Failed;
  EXPECT_HAS(Frozen, "has frozen for good");
  EXPECT_HAS(Frozen, kTheWait);
  EXPECT_HAS(Frozen, kTheHeld);
  const std::string Safe = ShownFor(S / "safe.json", Failed);
  ASSERT_FALSE(Safe.empty()) << Failed;
  EXPECT_HAS(Safe, "ends without a freeze");
  EXPECT_EQ(S.Tree(), Before);
}

// Handed over by the process that started it: shown, then what that process wrote is gone, and
// whatever else is in the folder stays, with the folder.
TEST(Viewer, AFolderItsParentLeftIsShownAndOnlyWhatItsParentWroteGoes) {
  TScratch S("viewer_handed");
  LeaveAs(S / "handed", explanation_files::MarkerText(::getpid()), FrozenTrace(), kDiagnosis);
  Write(S / "handed/keep", "x");
  std::string Failed;
  const std::string Shown = ShownFor(S / "handed", Failed);
  ASSERT_FALSE(Shown.empty()) << Failed;
  EXPECT_HAS(Shown, "The Deadlock Demo window (process " + std::to_string(::getpid()) +
                        ") has frozen for good: its main thread has not come back to draw or to "
                        "answer a click for 3.0 s");
  EXPECT_HAS(Shown, kTheWait);
  EXPECT_HAS(Shown, kTheHeld);
  const std::map<std::string, std::string> Left = {{"handed/", ""}, {"handed/keep", "x"}};
  EXPECT_EQ(S.Tree(), Left);

  // As a frozen program leaves it: then nothing at all stays.
  std::string Why;
  const std::string Dir = explanation_files::Leave(S / "", FrozenTrace(), kDiagnosis, Why);
  ASSERT_FALSE(Dir.empty()) << Why;
  ASSERT_FALSE(ShownFor(Dir, Failed).empty()) << Failed;
  EXPECT_FALSE(fs::exists(Dir));
}

// Another maker's folder (kept by a person, say, or of a process whose number the parent now
// has): shown, and nothing in it removed.
TEST(Viewer, AFolderOfAnotherMakerIsShownAndNothingInItIsTouched) {
  TScratch S("viewer_kept");
  LeaveAs(S / "other", MarkerOf(1, "1"), FrozenTrace(), kDiagnosis);
  LeaveAs(S / "reused-number", MarkerOf(::getpid(), "1"), FrozenTrace(), kDiagnosis);
  const auto Before = S.Tree();
  for (const char* Dir : {"other", "reused-number"}) {
    std::string Failed;
    const std::string Shown = ShownFor(S / Dir, Failed);
    ASSERT_FALSE(Shown.empty()) << Dir << ": " << Failed;
    EXPECT_HAS(Shown, kTheHeld);
    EXPECT_EQ(S.Tree(), Before) << Dir << ": something was removed or changed";
  }
}

TEST(Viewer, AFolderNotMadeForAFreezeIsRefusedInOneLineWithStatus2AndKeepsAllItHolds) {
  TScratch S("viewer_not_a_freeze");
  fs::create_directories(S / "mine/sub");
  Write(S / "mine/keep", "x");
  fs::create_directories(S / "unmarked");
  Write(S / "unmarked/trace.json", FrozenTrace());
  Write(S / "unmarked/diagnosis.json", kDiagnosis);
  LeaveAs(S / "old-marker",
          "deadlock-demo left this folder for its explanation window; made by "
          "process " +
              std::to_string(::getpid()) + "\n",
          FrozenTrace(), kDiagnosis);
  LeaveAs(S / "handed", explanation_files::MarkerText(::getpid()), FrozenTrace(), kDiagnosis);
  fs::create_directory_symlink(S / "handed", S / "link");
  fs::create_directories(S / "marker-a-folder/made-by");
  LeaveAs(S / "marker-a-pipe", "", FrozenTrace(), kDiagnosis);
  fs::remove(S / "marker-a-pipe/made-by");
  ASSERT_EQ(::mkfifo((S / "marker-a-pipe/made-by").c_str(), 0600), 0);
  const auto Before = S.Tree();
  for (const char* Dir :
       {"mine", "unmarked", "old-marker", "link", "marker-a-folder", "marker-a-pipe"}) {
    const TRun R = RunViewer({S / Dir});
    EXPECT_EQ(R.ExitCode, 2) << Dir << ": " << R.Output;
    EXPECT_EQ(
        R.Output.rfind("safesync-explain: " + S / Dir + ": not a folder made for a freeze", 0), 0u)
        << Dir << ": " << R.Output;
    EXPECT_EQ(R.Output.find('\n'), R.Output.size() - 1) << Dir << ": one line: " << R.Output;
    EXPECT_EQ(S.Tree(), Before) << Dir << ": something was removed or changed";
  }
}

// deadlock-lab --draw and the viewer read traces through one reader: the same line for each kind
// of bad file, exit status 1 from both, and the file left as it was.
TEST(Viewer, EachKindOfBadTraceIsSaidInTheLineThatDeadlockLabDrawGives) {
  TScratch S("viewer_bad_trace");
  const std::string& Good = FrozenTrace();
  const std::string Event = R"({"traceEvents":[{"ph":"X","name":"a","tid":1,"ts":1,"dur":1},)";
  auto File = [&](const std::string& Name, const std::string& Text) {
    Write(S / Name, Text);
    return S / Name;
  };
  const std::string Large = File("large.json", "");
  fs::resize_file(Large, (std::uintmax_t{64} << 20) + 1);  // sparse: refused by its size, unread
  const std::size_t Colon = Good.find("\":", 100) + 1;
  struct TCase {
    std::string Trace, Says;
  };
  const TCase Cases[] = {
      {File("cut.json", Good.substr(0, Good.size() / 2)), "breaks off at its end"},
      {File("corrupt.json", Good.substr(0, Colon) + "#" + Good.substr(Colon + 1)),
       "is not valid JSON: a fault at byte"},
      {File("empty.json", "\n"), "the trace is empty"},
      {File("not-a-trace.json", R"({"something": 1})"), "valid JSON, but not a trace file"},
      {File("wrong-type.json", Event + R"({"ph":"X","name":7,"tid":1,"ts":1,"dur":1}]})"),
       "event 2: \"name\" is a number, not a string"},
      {File(
           "wrong-stuck-wait.json",
           Event +
               R"({"ph":"i","name":"FROZEN","ts":2,"args":{"stuck_waits":[{"kind":"held","held_position":"2"}]}}]})"),
       "\"held_position\" is a string, not a whole number"},
      {File("deep.json", std::string(100000, '[')), "nested more than"},
      {Large, "larger than the 64.0 MiB a trace may have"},
      {"/dev/zero", "larger than the 64.0 MiB a trace may have"},
      {S / "missing.json", "cannot read the trace: No such file or directory"},
  };
  const auto Before = S.Tree();
  for (const TCase& C : Cases) {
    const TRun Lab = RunToEnd({DEADLOCK_LAB_EXE, "--draw", C.Trace, "--picture", S / "x.png"});
    const TRun Viewer = RunViewer({C.Trace});
    const std::string LabSays = "deadlock-lab: " + C.Trace + ": ";
    ASSERT_EQ(Lab.Output.rfind(LabSays, 0), 0u) << C.Trace << ": " << Lab.Output;
    EXPECT_HAS(Lab.Output, C.Says);
    EXPECT_EQ(Viewer.Output,
              "safesync-explain: " + C.Trace + ": " + Lab.Output.substr(LabSays.size()));
    EXPECT_EQ(Viewer.ExitCode, 1) << Viewer.Output;
    EXPECT_EQ(Lab.ExitCode, 1) << Lab.Output;
    EXPECT_EQ(S.Tree(), Before) << C.Trace;
  }
}

// In a folder: the same reader for its trace, and its diagnosis checked too. A folder handed over
// loses what its maker wrote all the same (nobody else would remove it); any other keeps all.
TEST(Viewer, BadFilesInAFolderAreOneLineWithStatus1) {
  TScratch S("viewer_bad_folder");
  const std::string Mine = explanation_files::MarkerText(::getpid());
  struct TCase {
    const char* Name;
    std::string Marker, Trace, Diagnosis, Says;
    bool Handed;
  };
  const TCase Cases[] = {
      {"handed-empty-trace", Mine, "", kDiagnosis, "/trace.json: the trace is empty", true},
      {"handed-bad-diagnosis", Mine, FrozenTrace(), "[1]", "/diagnosis.json: not a diagnosis",
       true},
      {"kept-empty-trace", MarkerOf(1, "1"), " ", kDiagnosis, "/trace.json: the trace is empty",
       false},
      {"kept-bad-diagnosis", MarkerOf(1, "1"), FrozenTrace(), R"({"frames": 3})",
       "/diagnosis.json: not a diagnosis", false},
      {"kept-deep-diagnosis", MarkerOf(1, "1"), FrozenTrace(), std::string(1 << 20, '['),
       "/diagnosis.json: not a diagnosis", false},
  };
  for (const TCase& C : Cases) {
    LeaveAs(S / C.Name, C.Marker, C.Trace, C.Diagnosis);
    Write(S / C.Name + "/keep", "x");
    const auto Before = S.Tree();
    const TRun R = RunViewer({S / C.Name});
    EXPECT_EQ(R.ExitCode, 1) << C.Name << ": " << R.Output;
    EXPECT_EQ(R.Output.rfind("safesync-explain: " + S / C.Name + C.Says, 0), 0u) << R.Output;
    EXPECT_EQ(std::count(R.Output.begin(), R.Output.end(), '\n'), 1) << R.Output;
    if (C.Handed)
      EXPECT_EQ(fs::directory_iterator(S / C.Name)->path().filename(), "keep") << C.Name;
    else
      EXPECT_EQ(S.Tree(), Before) << C.Name;
    fs::remove_all(S / C.Name);
  }
  // A pipe in place of the diagnosis (nobody writes to it): refused at once, not waited on.
  LeaveAs(S / "kept-pipe", MarkerOf(1, "1"), FrozenTrace(), "");
  fs::remove(S / "kept-pipe/diagnosis.json");
  ASSERT_EQ(::mkfifo((S / "kept-pipe/diagnosis.json").c_str(), 0600), 0);
  const TRun Pipe = RunViewer({S / "kept-pipe"});
  EXPECT_EQ(Pipe.ExitCode, 1) << Pipe.Output;
  EXPECT_EQ(Pipe.Output,
            "safesync-explain: " + S / "kept-pipe" + ": diagnosis.json is not a plain file\n");

  // A file missing from a folder handed over.
  LeaveAs(S / "handed-missing", Mine, FrozenTrace(), kDiagnosis);
  fs::remove(S / "handed-missing/diagnosis.json");
  const TRun R = RunViewer({S / "handed-missing"});
  EXPECT_EQ(R.ExitCode, 1) << R.Output;
  EXPECT_EQ(R.Output, "safesync-explain: " + S / "handed-missing" +
                          ": cannot open diagnosis.json: No such file or directory\n");
  EXPECT_FALSE(fs::exists(S / "handed-missing"));
}

TEST(Viewer, WhatItDoesNotTakeIsNamedInOneLineWithStatus2) {
  struct TCase {
    std::vector<std::string> Args;
    std::string Says;
  };
  const TCase Cases[] = {
      {{}, "needs a FREEZE-DIR or a TRACE.json"},
      {{"--help", "--bogus"}, "'--bogus' is not an option safesync-explain takes"},
      {{"-x", "t.json"}, "'-x' is not an option"},
      {{"a.json", "b.json"}, "takes one FREEZE-DIR or TRACE.json, not also 'b.json'"},
      {{""}, "the FREEZE-DIR or TRACE.json is empty"},
      {{"a.json", "stray\nline"}, "takes one FREEZE-DIR or TRACE.json, not also 'stray line'"},
  };
  for (const TCase& C : Cases) {
    const TRun R = RunViewer(C.Args);
    EXPECT_EQ(R.ExitCode, 2) << R.Output;
    EXPECT_EQ(R.Output.rfind("safesync-explain: " + C.Says, 0), 0u) << R.Output;
    EXPECT_EQ(R.Output.find('\n'), R.Output.size() - 1) << "not one line:\n" << R.Output;
    EXPECT_NE(R.Output.find("(see --help)\n"), std::string::npos) << R.Output;
  }
  const TRun Help = RunViewer({"--help"});
  EXPECT_EQ(Help.ExitCode, 0);
  EXPECT_EQ(Help.Output.rfind("usage: safesync-explain FREEZE-DIR\n", 0), 0u) << Help.Output;
}

}  // namespace
