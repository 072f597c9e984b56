// TChildProcess's environment, inherited descriptors and output descriptor, seen from the child:
// /usr/bin/env and /bin/sh report what they were given.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/process/ChildProcess.h"

namespace {

using namespace std::chrono_literals;

// Starts real programs through TChildProcess and checks what reached them: the environment printed
// by env, a pipe end the shell writes to, and a file that takes both output streams. OutputOf runs
// a child to its end and gives its text, which Lines cuts up for the environment cases; the pipe
// test handles its child itself because one of its rounds must fail. The last test expects the
// constructor to throw for options that contradict themselves.
std::vector<std::string> Lines(const std::string& Text) {
  std::vector<std::string> Result;
  std::istringstream In(Text);
  for (std::string Line; std::getline(In, Line);) Result.push_back(Line);
  return Result;
}

// Runs the child to its end and gives what it printed; fails the test unless it exits with 0.
std::string OutputOf(const std::vector<std::string>& Argv, const TChildOptions& Options) {
  TChildProcess Child(Argv, Options);
  const auto Status = Child.WaitForExit(30s);
  // ASSERT cannot be used in a function that returns a value, so a timeout is noted here and the
  // if below keeps the empty status from being read.
  EXPECT_TRUE(Status.has_value());
  if (Status) {
    EXPECT_EQ(ExitCodeOf(*Status), 0) << Child.Output();
  }
  return Child.Output();
}

struct TEnvironmentCase {
  const char* What;
  std::vector<std::string> Unset;
  std::vector<std::pair<std::string, std::string>> Set;
  std::vector<std::string> Expected;  // the child's entries that start with CHILD_TEST_
};

void PrintTo(const TEnvironmentCase& Case, std::ostream* Out) { *Out << Case.What; }

class ChildEnvironment : public testing::TestWithParam<TEnvironmentCase> {};

TEST_P(ChildEnvironment, IsTheParentsWithTheChangesAsked) {
  ::setenv("CHILD_TEST_KEPT", "kept", 1);
  ::setenv("CHILD_TEST_CHANGED", "parent", 1);
  TChildOptions Options = TChildOptions::Executing("/usr/bin/env");
  Options.UnsetEnvironment = GetParam().Unset;
  Options.SetEnvironment = GetParam().Set;
  std::vector<std::string> Seen;
  for (const std::string& Line : Lines(OutputOf({"env"}, Options))) {
    if (Line.rfind("CHILD_TEST_", 0) == 0) Seen.push_back(Line);
  }
  // The order of entries does not matter, but sorting keeps duplicates, so a CHILD_TEST_CHANGED
  // added beside the old one still fails the comparison.
  std::sort(Seen.begin(), Seen.end());
  std::vector<std::string> Expected = GetParam().Expected;
  std::sort(Expected.begin(), Expected.end());
  EXPECT_EQ(Seen, Expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChildEnvironment,
    testing::Values(
        TEnvironmentCase{
            "untouched", {}, {}, {"CHILD_TEST_KEPT=kept", "CHILD_TEST_CHANGED=parent"}},
        TEnvironmentCase{"replaced once, not added beside the parent's",
                         {},
                         {{"CHILD_TEST_CHANGED", "child"}},
                         {"CHILD_TEST_KEPT=kept", "CHILD_TEST_CHANGED=child"}},
        TEnvironmentCase{"removed", {"CHILD_TEST_CHANGED"}, {}, {"CHILD_TEST_KEPT=kept"}},
        TEnvironmentCase{"added, with an empty value and a value holding '='",
                         {"CHILD_TEST_KEPT", "CHILD_TEST_CHANGED"},
                         {{"CHILD_TEST_EMPTY", ""}, {"CHILD_TEST_EQUALS", "a=b"}},
                         {"CHILD_TEST_EMPTY=", "CHILD_TEST_EQUALS=a=b"}},
        TEnvironmentCase{
            "a prefix of a name leaves the longer name alone",
            {"CHILD_TEST_KEP"},
            {{"CHILD_TEST_CHANGE", "other"}},
            {"CHILD_TEST_KEPT=kept", "CHILD_TEST_CHANGED=parent", "CHILD_TEST_CHANGE=other"}}),
    [](const testing::TestParamInfo<TEnvironmentCase>& Info) {
      // A test name may not hold spaces or commas, as What does, so the cases are called Case0,
      // Case1 and so on.
      return "Case" + std::to_string(Info.index);
    });

// A pipe whose ends close with the test.
struct TPipe {
  int Read = -1, Write = -1;
  TPipe() {
    int Ends[2];
    // Both ends close on exec, so one reaches the child only if the options see to it.
    if (::pipe2(Ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    Read = Ends[0];
    Write = Ends[1];
  }
  ~TPipe() {
    ::close(Read);
    if (Write >= 0) ::close(Write);
  }
  // A read reports the end only when no process holds the write end any more; with the test's own
  // end still open it would block for ever once the pipe is empty.
  std::string ReadAll() {  // after the child has ended
    ::close(Write);
    // Tells the destructor that this end is closed, so that it does not close the number again,
    // which may belong to another file by then.
    Write = -1;
    std::string Text;
    char Buffer[256];
    for (ssize_t N; (N = ::read(Read, Buffer, sizeof Buffer)) > 0;)
      Text.append(Buffer, static_cast<std::size_t>(N));
    return Text;
  }
};

TEST(ChildDescriptors, OnlyThoseListedAreInherited) {
  for (const bool Inherit : {true, false}) {
    SCOPED_TRACE(Inherit ? "inherited" : "not inherited");
    TPipe Pipe;
    TChildOptions Options = TChildOptions::Executing("/bin/sh");
    Options.MergeStderr = true;
    if (Inherit) Options.InheritDescriptors = {Pipe.Write};
    // The shell command names the parent's number, so the child must get the pipe end under the
    // same one.
    const std::string Fd = std::to_string(Pipe.Write);
    TChildProcess Child({"sh", "-c", "echo through >&" + Fd}, Options);
    const auto Status = Child.WaitForExit(30s);
    ASSERT_TRUE(Status.has_value());
    EXPECT_EQ(ExitCodeOf(*Status) == 0, Inherit) << Child.Output();
    EXPECT_EQ(Pipe.ReadAll(), Inherit ? "through\n" : "");
  }
}

TEST(ChildOutputDescriptor, TakesBothStreamsAndLeavesThePipeEmpty) {
  char Path[] = "/tmp/child_process_test.XXXXXX";
  const int Fd = ::mkostemp(Path, O_CLOEXEC);
  ASSERT_GE(Fd, 0);
  TChildOptions Options = TChildOptions::Executing("/bin/sh");
  Options.OutputDescriptor = Fd;
  EXPECT_EQ(OutputOf({"sh", "-c", "echo out; echo err >&2"}, Options), "");
  ::close(Fd);
  std::ifstream In(Path);
  // Both streams must share one file offset; with one each, err would be written over out at the
  // start.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(In), {}), "out\nerr\n");
  ::unlink(Path);
}

TEST(ChildOptions, ThatContradictThemselvesAreRefusedBeforeAnythingStarts) {
  TChildOptions BothOutputs = TChildOptions::Executing("/bin/true");
  BothOutputs.OutputFile = "/dev/null";
  BothOutputs.OutputDescriptor = STDOUT_FILENO;
  TChildOptions EqualsInName = TChildOptions::Executing("/bin/true");
  // Joined, this would be A=B=c, which reads back as A with the value B=c.
  EqualsInName.SetEnvironment = {{"A=B", "c"}};
  TChildOptions NoName = TChildOptions::Executing("/bin/true");
  NoName.SetEnvironment = {{"", "c"}};
  for (const TChildOptions* Options : {&BothOutputs, &EqualsInName, &NoName}) {
    EXPECT_THROW(TChildProcess({"true"}, *Options), std::invalid_argument);
  }
}

}  // namespace
