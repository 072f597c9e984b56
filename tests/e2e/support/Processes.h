// Processes and files around an end-to-end test: failing with a message, finding and running the
// tools a test needs, and reading what the program under test leaves behind.
//
// Every child is a TChildProcess (platform/process): it is killed when its object goes and when
// the test dies, so a failed or timed-out test leaves nothing running. Use all of this from the
// test's main thread, the one that starts the children. Failures are thrown as
// std::runtime_error with the message to print.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/process/ChildProcess.h"

namespace e2e {

using Clock = std::chrono::steady_clock;

[[noreturn]] void Fail(const std::string& Message);

std::string Hex(uint32_t Value);                 // 0x1a2b
double Seconds(Clock::duration D);               // for messages
int MillisecondsUntil(Clock::time_point Until);  // for poll: 0 to 1000
std::string DescribeStatus(int WaitStatus);      // "exit status 1", "signal 9"
std::string ReadFile(const std::string& Path);   // empty if there is none

// The program's full path from PATH; empty if it is not there.
std::string FindProgram(const std::string& Name);

// Options that start the program named Argv[0] from PATH (Fail if it is not there).
TChildOptions ProgramOnPath(const std::string& Name);

using TEnvironment = std::vector<std::pair<std::string, std::string>>;  // name, value

// BLOCKS: runs a tool from PATH to its end (at most `Timeout`) and returns what it printed on
// standard output and standard error. Fails unless it exits with status 0.
std::string RunTool(const std::vector<std::string>& Argv, const TEnvironment& Environment = {},
                    std::chrono::milliseconds Timeout = std::chrono::seconds(30));

// Asks the child to end with SIGTERM, and kills it if it has not within `Grace`.
void Stop(TChildProcess& Child, std::chrono::milliseconds Grace);

// The live threads of a process, as the kernel lists them.
int ThreadCount(pid_t Pid);

// What a process maps, in bytes, as the kernel counts it against an address-space limit.
long long VirtualSize(pid_t Pid);

// A file that a program's standard output and error go to (OutputDescriptor), read back by the
// test. Made empty when the object is made.
class TLog {
 public:
  explicit TLog(std::string Path);
  ~TLog();
  TLog(const TLog&) = delete;
  TLog& operator=(const TLog&) = delete;

  int Fd() const { return FFd; }
  const std::string& Path() const { return FPath; }
  std::string Text() const { return ReadFile(FPath); }
  bool Has(const std::string& Text) const { return this->Text().find(Text) != std::string::npos; }

 private:
  std::string FPath;
  int FFd;
};

}  // namespace e2e
