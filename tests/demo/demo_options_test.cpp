// deadlock-demo's command line, and the explanation window's process given what it cannot use:
// one line that names what is wrong and status 2 for what the program does not take; one line and
// status 1 when the files a frozen program left are missing or unreadable, and the directory is
// gone after.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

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

TEST(ExplanationWindowProcess, MissingOrBadFilesAreOneLineAndStatus1AndNothingStays) {
  const std::string Missing = testing::TempDir() + "no-such-explanation-dir";
  const TRun Gone = RunDemo({"--explanation-window", Missing});
  EXPECT_EQ(Gone.ExitCode, 1);
  EXPECT_EQ(Gone.Output,
            "deadlock-demo: cannot read what the frozen program left in " + Missing + "\n");

  const std::string Bad = FreshDir("demo_options_bad");
  std::ofstream(Bad + "/trace.json") << "not json";
  std::ofstream(Bad + "/diagnosis.json") << "{}";
  const TRun Unreadable = RunDemo({"--explanation-window", Bad});
  EXPECT_EQ(Unreadable.ExitCode, 1);
  EXPECT_NE(Unreadable.Output.find("deadlock-demo: what the frozen program left cannot be read"),
            std::string::npos)
      << Unreadable.Output;
  struct stat Info;
  EXPECT_NE(::stat(Bad.c_str(), &Info), 0) << "the directory was left behind";
}

}  // namespace
