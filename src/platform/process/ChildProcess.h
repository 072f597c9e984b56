// TChildProcess: a program run in a child process, its output read with deadlines, and the child
// tied to the life of the process that started it.
//
// The child never outlives its parent, however the parent ends: it is killed when the object
// goes (SIGKILL, then reaped), and the kernel kills it (SIGKILL) when the parent thread that
// started it ends, for whatever reason, SIGKILL included. That last rule follows the thread, not
// the process: start children from a thread that lives at least as long as they should (the
// main thread). A parent that died before the child armed that rule is noticed by the child,
// which then ends at once with status 127.
//
// The child starts with no signal blocked and SIGINT, SIGTERM and SIGPIPE at their default
// actions, whatever the parent had; with the parent's environment minus the names listed in
// UnsetEnvironment, and with each name in SetEnvironment set to its value (in place of the
// parent's); and with the given resource limits (soft and hard) applied just before exec. Its
// standard output (and with MergeStderr its standard error) goes into a pipe that this object
// reads; its standard input and otherwise its standard error are the parent's. With OutputFile,
// its standard output goes to that file instead (opened for writing, created if need be) and the
// pipe carries its standard error. With OutputDescriptor, its standard output and standard error
// both go to that open descriptor (which stays the caller's) and the pipe carries nothing. Every
// other descriptor of the parent that is marked close-on-exec stays out of the child, but those
// listed in InheritDescriptors are kept open in it under the same numbers.
//
// Everything the child needs (arguments, environment) is built before fork: between fork and
// exec the child makes only async-signal-safe calls and allocates nothing, so a parent with other
// threads running (one of them holding the allocator's lock, say) is safe to start children from.
//
// The constructor throws std::invalid_argument for options that make no sense (both OutputFile
// and OutputDescriptor, or a name to set that is empty or holds '='), and std::system_error when
// the child cannot be made or the program cannot be executed (the exec error is carried back to
// the parent), so a child that exists has become the program. Use an object from one thread.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace safesync::process_internal {

struct TResourceLimit {
  int Resource;  // RLIMIT_AS, RLIMIT_NPROC, ...
  rlim_t Value;  // soft and hard limit
};

struct TChildOptions {
  bool MergeStderr = false;
  std::string Program;        // the file to execute; empty: Argv[0]
  std::string OutputFile;     // where standard output goes instead of the pipe; empty: the pipe
  int OutputDescriptor = -1;  // where standard output and error go instead; -1: as above
  std::vector<std::string> UnsetEnvironment;
  std::vector<std::pair<std::string, std::string>> SetEnvironment;  // name, value
  std::vector<int> InheritDescriptors;  // kept open across exec, at the same numbers
  std::vector<TResourceLimit> Limits;

  static TChildOptions Executing(std::string Program) {
    TChildOptions Options;
    Options.Program = std::move(Program);
    return Options;
  }
};

class TChildProcess {
 public:
  using Milliseconds = std::chrono::milliseconds;
  static constexpr Milliseconds kNoDeadline = Milliseconds::max();

  // Starts Argv[0] (or Options.Program) with the arguments Argv. Throws, see above.
  explicit TChildProcess(const std::vector<std::string>& Argv, const TChildOptions& Options = {});
  ~TChildProcess();  // kills the child if it is still there, and reaps it
  TChildProcess(const TChildProcess&) = delete;
  TChildProcess& operator=(const TChildProcess&) = delete;

  // BLOCKS until the next whole line of output has arrived, or the output ends, or the time-out
  // passes; gives the line without its newline. False at the end of output or the time-out.
  bool ReadLine(std::string& Line, Milliseconds Timeout);
  // BLOCKS until the output holds `Text` (anywhere), or it ends, or the time-out passes.
  bool WaitForLine(const std::string& Text, Milliseconds Timeout);
  // BLOCKS until the child ends or the time-out passes, reading its output all the while so a
  // chatty child never blocks on a full pipe; its wait status (as waitpid gives it) if it ended.
  std::optional<int> WaitForExit(Milliseconds Timeout = kNoDeadline);

  bool Running();           // reaps the child if it has ended
  void Signal(int Number);  // sends a signal, if the child is still there
  void Kill();              // SIGKILL and reap, if the child is still there
  pid_t Pid() const { return FPid; }
  // Everything the child has printed so far.
  const std::string& Output() const { return FOutput; }

 private:
  bool ReadSome(Milliseconds Timeout);  // false at end of output

  pid_t FPid = -1;
  int FOut = -1;
  bool FEnded = false;
  bool FAtEnd = false;  // the child's output has ended
  int FStatus = 0;
  std::string FOutput;
  std::size_t FLineStart = 0;  // where the next line for ReadLine starts in FOutput
};

// A wait status as a shell shows it: the exit code, or 128 + the signal that ended the process.
int ExitCodeOf(int WaitStatus);

}  // namespace safesync::process_internal

// The tools and tests of this source tree use the short names. Only the names: the library's
// symbols stay in safesync::process_internal, so a program linked with SafeSync::watch (which
// carries this library) gets no global name from it, and this header is not installed.
using safesync::process_internal::ExitCodeOf;
using safesync::process_internal::TChildOptions;
using safesync::process_internal::TChildProcess;
using safesync::process_internal::TResourceLimit;
