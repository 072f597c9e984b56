// deadlock-demo's command line: one line that names what is wrong and status 2 for what the
// program does not take. (The explanation window is safesync-explain: tests/explain.)
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/ChildProcess.h"

using namespace std::chrono_literals;

namespace {

// ExitCode stays -1 when the program does not exit within the time allowed or a signal ends it, so
// neither can pass for the status 1 or 2 a test expects.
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
  // The process id keeps test processes that run at the same time out of each other's directories.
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
      // The explanation window is safesync-explain now: no private way in through this program.
      {{"--explanation-window", Dir}, "'--explanation-window' is not an argument deadlock-demo"},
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

}  // namespace
