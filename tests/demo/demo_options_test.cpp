// deadlock-demo's command line, and the explanation window's process given what it cannot use:
// one line that names what is wrong and status 2 for what the program does not take; one line and
// status 2, with nothing touched, for a folder that its frozen parent did not leave for it (a
// folder of a person's own, above all); one line and status 1 when the files such a folder holds
// are missing or unreadable, and then only they and the folder go, nothing else put there.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "demo/ExplanationFiles.h"
#include "support/ChildProcess.h"

using namespace std::chrono_literals;

namespace {

struct TRun {
  int ExitCode = -1;
  std::string Output;
};

TRun RunDemo(const std::vector<std::string>& Args) {
  std::vector<std::string> Argv{DEADLOCK_DEMO_EXE};
  Argv.insert(Argv.end(), Args.begin(), Args.end());
  ChildProcess Demo(Argv, true);
  const auto Status = Demo.WaitForExit(30s);
  TRun R;
  R.Output = Demo.Output();
  if (Status && WIFEXITED(*Status)) R.ExitCode = WEXITSTATUS(*Status);
  return R;
}

std::string FreshDir(const char* Name) {
  const std::string Dir = testing::TempDir() + Name + "." + std::to_string(::getpid());
  ::mkdir(Dir.c_str(), 0700);
  return Dir;
}

// One line on what is wrong and where to read more, not the whole usage; status 2.
TEST(DemoOptions, WhatItDoesNotTakeIsNamedInOneLineWithStatus2) {
  const std::string Dir = FreshDir("demo_options_unused");
  struct TCase {
    std::vector<std::string> Args;
    std::string Says;
  };
  const TCase Cases[] = {
      {{"--no-window"}, "--no-window says something only with --explain or --trace"},
      {{"--explanation-window"}, "--explanation-window needs a DIR"},
      {{"--explanation-window", ""}, "--explanation-window needs a DIR"},
      {{"--explanation-window", Dir, "--explain"}, "--explanation-window DIR takes no other"},
      {{"--explain", "--explanation-window", Dir}, "--explanation-window DIR takes no other"},
      {{"--trace"}, "--trace needs a FILE"},
      {{"--bogus"}, "'--bogus' is not an argument deadlock-demo takes"},
      {{"--explain", "stray\nline"}, "'stray line' is not an argument"},
  };
  for (const TCase& C : Cases) {
    const TRun R = RunDemo(C.Args);
    EXPECT_EQ(R.ExitCode, 2) << R.Output;
    EXPECT_EQ(R.Output.rfind("deadlock-demo: " + C.Says, 0), 0U) << R.Output;
    EXPECT_EQ(R.Output.find('\n'), R.Output.size() - 1) << "not one line:\n" << R.Output;
    EXPECT_NE(R.Output.find("(see --help)\n"), std::string::npos) << R.Output;
  }
  ::rmdir(Dir.c_str());
}

namespace fs = std::filesystem;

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
  // Every entry under the root (links not followed), with the bytes of each file.
  std::map<std::string, std::string> Tree() const {
    std::map<std::string, std::string> Seen;
    for (const fs::directory_entry& E : fs::recursive_directory_iterator(FRoot)) {
      const std::string Name = fs::relative(E.path(), FRoot).string();
      if (E.is_symlink())
        Seen[Name] = "-> " + fs::read_symlink(E.path()).string();
      else if (E.is_directory())
        Seen[Name + "/"] = "";
      else
        Seen[Name] = (std::ostringstream() << std::ifstream(E.path()).rdbuf()).str();
    }
    return Seen;
  }

 private:
  fs::path FRoot;
};

void Write(const std::string& Path, const std::string& Bytes) { std::ofstream(Path) << Bytes; }

// A folder as a frozen program leaves it for its window, made by the process Maker.
void LeaveAs(const std::string& Dir, pid_t Maker, const std::string& Trace,
             const std::string& Diagnosis) {
  fs::create_directories(Dir);
  Write(Dir + "/" + explanation_files::kMarker, explanation_files::MarkerText(Maker));
  Write(Dir + "/" + explanation_files::kTrace, Trace);
  Write(Dir + "/" + explanation_files::kDiagnosis, Diagnosis);
}

TEST(ExplanationWindowProcess, AFolderItsParentDidNotLeaveIsRefusedInOneLineAndKeepsAllItHolds) {
  // This would remove the folder and all it held, whether or not the files could be read.
  TScratch S("demo_options_not_ours");
  fs::create_directories(S / "mine/sub");
  Write(S / "mine/keep", "x");
  fs::create_directories(S / "unmarked");
  Write(S / "unmarked/trace.json", "{}");
  Write(S / "unmarked/diagnosis.json", "{}");
  LeaveAs(S / "other-maker", 1, "{}", "{}");
  LeaveAs(S / "real", ::getpid(), "{}", "{}");
  fs::create_directory_symlink(S / "real", S / "link");
  Write(S / "a-file", "x");
  const auto Before = S.Tree();
  for (const char* Dir : {"mine", "unmarked", "other-maker", "link", "a-file", "missing"}) {
    const TRun R = RunDemo({"--explanation-window", S / Dir});
    EXPECT_EQ(R.ExitCode, 2) << Dir << ": " << R.Output;
    EXPECT_EQ(
        R.Output.rfind("deadlock-demo: --explanation-window " + S / Dir + ": not a folder", 0), 0u)
        << Dir << ": " << R.Output;
    EXPECT_EQ(R.Output.find('\n'), R.Output.size() - 1) << Dir << ": one line: " << R.Output;
    EXPECT_EQ(S.Tree(), Before) << Dir << ": something was removed or changed";
  }
}

TEST(ExplanationWindowProcess, BadFilesItsParentLeftAreOneLineAndStatus1AndOnlyTheyGo) {
  TScratch S("demo_options_bad");
  struct TCase {
    const char* Name;
    std::string Trace, Diagnosis;
    const char* Says;
  };
  for (const TCase& C : {TCase{"no-json", "not json", "{}",
                               "what the frozen program left cannot "
                               "be read"},
                         TCase{"empty", "", "", "what the frozen program left cannot be read"}}) {
    LeaveAs(S / C.Name, ::getpid(), C.Trace, C.Diagnosis);
    const TRun R = RunDemo({"--explanation-window", S / C.Name});
    EXPECT_EQ(R.ExitCode, 1) << C.Name << ": " << R.Output;
    EXPECT_NE(R.Output.find("deadlock-demo: " + std::string(C.Says)), std::string::npos)
        << C.Name << ": " << R.Output;
    EXPECT_FALSE(fs::exists(S / C.Name)) << C.Name << ": the folder was left behind";
  }

  // Files missing: said so; and what someone else put into the folder stays, with the folder.
  LeaveAs(S / "shared", ::getpid(), "{}", "{}");
  fs::remove(S / "shared/trace.json");
  Write(S / "shared/keep", "x");
  const TRun R = RunDemo({"--explanation-window", S / "shared"});
  EXPECT_EQ(R.ExitCode, 1) << R.Output;
  EXPECT_EQ(R.Output.rfind("deadlock-demo: cannot read what the frozen program left in " +
                               S / "shared" + ": cannot open trace.json",
                           0),
            0u)
      << R.Output;
  const std::map<std::string, std::string> Left = {{"shared/", ""}, {"shared/keep", "x"}};
  EXPECT_EQ(S.Tree(), Left);
}

}  // namespace
