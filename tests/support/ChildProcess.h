// ChildProcess: runs a program in a child process and watches it with a deadline.
//
// For behaviour that must be observed from outside: a freeze expected on purpose, or a process
// limit that must not touch the test runner. The child's standard output is collected line by
// line; the child is killed when the object goes, whatever happened, so no test leaves one
// behind. Use from one thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

class ChildProcess {
 public:
  // With MergeStderr the child's standard error goes to the same place as its output.
  explicit ChildProcess(const std::vector<std::string>& Argv, bool MergeStderr = false);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // BLOCKS until the child prints a line containing `Text`, or it ends, or the time-out passes.
  bool WaitForLine(const std::string& Text, std::chrono::milliseconds Timeout);
  // BLOCKS until the child ends or the time-out passes; its exit status (as waitpid gives it)
  // if it ended.
  std::optional<int> WaitForExit(std::chrono::milliseconds Timeout);
  bool Running();
  // Everything the child has printed so far.
  const std::string& Output() const { return FOutput; }

 private:
  bool ReadSome(std::chrono::milliseconds Timeout);  // false at end of output
  bool AtEnd() const { return FAtEnd; }
  void Kill();

  pid_t FPid = -1;
  int FOut = -1;
  bool FEnded = false;
  bool FAtEnd = false;  // the child's output has ended
  int FStatus = 0;
  std::string FOutput;
};
