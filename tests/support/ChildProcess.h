// ChildProcess: runs a program in a child process and watches it with a deadline.
//
// For behaviour that must be observed from outside: a freeze expected on purpose, or a process
// limit that must not touch the test runner. It is the platform's TChildProcess
// (platform/process/ChildProcess.h): the child is killed when the object goes, and when the test
// process dies, so no test leaves one behind. Use from the test's main thread.
#pragma once

#include <string>
#include <vector>

#include "platform/process/ChildProcess.h"

class ChildProcess : public TChildProcess {
 public:
  using TChildProcess::TChildProcess;
  // With MergeStderr the child's standard error goes to the same place as its output.
  ChildProcess(const std::vector<std::string>& Argv, bool MergeStderr)
      : TChildProcess(Argv, Merged(MergeStderr)) {}

 private:
  static TChildOptions Merged(bool MergeStderr) {
    TChildOptions Options;
    Options.MergeStderr = MergeStderr;
    return Options;
  }
};
