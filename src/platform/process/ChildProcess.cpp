#include "platform/process/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

extern char** environ;

namespace safesync::process_internal {

namespace {

using Clock = std::chrono::steady_clock;
using Milliseconds = std::chrono::milliseconds;

// Everything the child needs, made before fork: between fork and exec the child may only make
// async-signal-safe calls, so it must not allocate.
struct TExecPlan {
  std::vector<std::string> ArgStrings;
  std::vector<char*> Args;
  std::vector<std::string> SetStrings;  // NAME=VALUE, for the names the caller sets
  std::vector<char*> Environment;
  std::string Program;
  bool MergeStderr = false;
  int OutputFile = -1;        // open for the child's standard output, if any
  int OutputDescriptor = -1;  // the child's standard output and error, if any
  std::vector<int> InheritDescriptors;
  std::vector<TResourceLimit> Limits;
};

bool Names(const char* Entry, const std::string& Name) {
  return std::strncmp(Entry, Name.c_str(), Name.size()) == 0 && Entry[Name.size()] == '=';
}

// Whether the parent's environment entry is left out: unset, or set to a value of the caller's.
bool LeftOut(const char* Entry, const TChildOptions& Options) {
  return std::any_of(Options.UnsetEnvironment.begin(), Options.UnsetEnvironment.end(),
                     [Entry](const std::string& Name) { return Names(Entry, Name); }) ||
         std::any_of(Options.SetEnvironment.begin(), Options.SetEnvironment.end(),
                     [Entry](const auto& Setting) { return Names(Entry, Setting.first); });
}

void CheckOptions(const TChildOptions& Options) {
  if (!Options.OutputFile.empty() && Options.OutputDescriptor >= 0)
    throw std::invalid_argument("TChildProcess: both an output file and an output descriptor");
  for (const auto& [Name, Value] : Options.SetEnvironment) {
    if (Name.empty() || Name.find('=') != std::string::npos)
      throw std::invalid_argument("TChildProcess: no environment variable is named \"" + Name +
                                  "\"");
  }
}

TExecPlan MakePlan(const std::vector<std::string>& Argv, const TChildOptions& Options) {
  if (Argv.empty()) throw std::invalid_argument("TChildProcess: no program to run");
  CheckOptions(Options);
  TExecPlan Plan;
  Plan.ArgStrings = Argv;
  for (std::string& A : Plan.ArgStrings) Plan.Args.push_back(A.data());
  Plan.Args.push_back(nullptr);
  for (char** E = environ; *E != nullptr; ++E)
    if (!LeftOut(*E, Options)) Plan.Environment.push_back(*E);
  for (const auto& [Name, Value] : Options.SetEnvironment)
    Plan.SetStrings.push_back(Name + '=' + Value);
  for (std::string& Entry : Plan.SetStrings) Plan.Environment.push_back(Entry.data());
  Plan.Environment.push_back(nullptr);
  Plan.Program = Options.Program.empty() ? Argv[0] : Options.Program;
  Plan.MergeStderr = Options.MergeStderr;
  Plan.OutputDescriptor = Options.OutputDescriptor;
  Plan.InheritDescriptors = Options.InheritDescriptors;
  Plan.Limits = Options.Limits;
  return Plan;
}

void DefaultAction(int Number) {
  struct sigaction Action {};
  Action.sa_handler = SIG_DFL;
  sigemptyset(&Action.sa_mask);
  ::sigaction(Number, &Action, nullptr);
}

// In the child, after fork. Async-signal-safe calls only. Reports a failure as its errno on
// ErrorPipe, which exec closes on success.
[[noreturn]] void BecomeProgram(const TExecPlan& Plan, pid_t Parent, int OutPipe, int ErrorPipe) {
  // The death signal first, then the check: a parent that died in between is seen here.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != Parent) ::_exit(127);
  sigset_t None;
  sigemptyset(&None);
  ::sigprocmask(SIG_SETMASK, &None, nullptr);
  for (int Number : {SIGINT, SIGTERM, SIGPIPE}) DefaultAction(Number);
  bool Ok;
  if (Plan.OutputDescriptor >= 0) {
    Ok = ::dup2(Plan.OutputDescriptor, STDOUT_FILENO) >= 0 &&
         ::dup2(Plan.OutputDescriptor, STDERR_FILENO) >= 0;
  } else if (Plan.OutputFile >= 0) {
    Ok = ::dup2(Plan.OutputFile, STDOUT_FILENO) >= 0 && ::dup2(OutPipe, STDERR_FILENO) >= 0;
  } else {
    Ok = ::dup2(OutPipe, STDOUT_FILENO) >= 0;
    if (Plan.MergeStderr) Ok = Ok && ::dup2(OutPipe, STDERR_FILENO) >= 0;
  }
  for (int Fd : Plan.InheritDescriptors) Ok = Ok && ::fcntl(Fd, F_SETFD, 0) == 0;
  for (const TResourceLimit& L : Plan.Limits) {
    const rlimit Value{L.Value, L.Value};
    Ok = Ok && ::setrlimit(L.Resource, &Value) == 0;
  }
  if (Ok) ::execve(Plan.Program.c_str(), Plan.Args.data(), Plan.Environment.data());
  const int Error = errno;
  [[maybe_unused]] const ssize_t Written = ::write(ErrorPipe, &Error, sizeof Error);
  ::_exit(127);
}

// The child's errno if it could not become the program; 0 once it has (the pipe closed at exec).
int ExecError(int ErrorPipe) {
  int Error = 0;
  ssize_t Got;
  do {
    Got = ::read(ErrorPipe, &Error, sizeof Error);
  } while (Got < 0 && errno == EINTR);
  return Got == static_cast<ssize_t>(sizeof Error) ? Error : 0;
}

Milliseconds Left(Clock::time_point Deadline) {
  if (Deadline == Clock::time_point::max()) return Milliseconds(60000);
  return std::chrono::duration_cast<Milliseconds>(Deadline - Clock::now());
}

Clock::time_point DeadlineAfter(Milliseconds Timeout) {
  if (Timeout == TChildProcess::kNoDeadline) return Clock::time_point::max();
  return Clock::now() + Timeout;
}

// Closes a file descriptor when it goes.
struct TFd {
  int Fd = -1;
  ~TFd() {
    if (Fd >= 0) ::close(Fd);
  }
};

}  // namespace

TChildProcess::TChildProcess(const std::vector<std::string>& Argv, const TChildOptions& Options) {
  TExecPlan Plan = MakePlan(Argv, Options);
  TFd OutputFile;
  if (!Options.OutputFile.empty()) {
    OutputFile.Fd =
        ::open(Options.OutputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (OutputFile.Fd < 0)
      throw std::system_error(errno, std::generic_category(), "cannot open " + Options.OutputFile);
    Plan.OutputFile = OutputFile.Fd;
  }
  int Out[2];
  int Error[2];
  if (::pipe2(Out, O_CLOEXEC) != 0)
    throw std::system_error(errno, std::generic_category(), "pipe2");
  if (::pipe2(Error, O_CLOEXEC) != 0) {
    const int E = errno;
    ::close(Out[0]);
    ::close(Out[1]);
    throw std::system_error(E, std::generic_category(), "pipe2");
  }
  const pid_t Parent = ::getpid();
  const pid_t Pid = ::fork();
  if (Pid == 0) BecomeProgram(Plan, Parent, Out[1], Error[1]);
  const int ForkError = errno;
  ::close(Out[1]);
  ::close(Error[1]);
  const int Failed = Pid < 0 ? ForkError : ExecError(Error[0]);
  ::close(Error[0]);
  if (Failed != 0) {
    ::close(Out[0]);
    if (Pid > 0) ::waitpid(Pid, nullptr, 0);
    throw std::system_error(Failed, std::generic_category(), "cannot start " + Plan.Program);
  }
  FPid = Pid;
  FOut = Out[0];
}

TChildProcess::~TChildProcess() {
  Kill();
  ::close(FOut);
}

bool TChildProcess::ReadSome(Milliseconds Timeout) {
  if (FAtEnd) return false;
  pollfd Poll{FOut, POLLIN, 0};
  if (::poll(&Poll, 1, static_cast<int>(std::max<Milliseconds::rep>(0, Timeout.count()))) <= 0)
    return true;  // nothing yet (or a signal): not the end
  char Buffer[4096];
  const ssize_t N = ::read(FOut, Buffer, sizeof Buffer);
  if (N < 0 && errno == EINTR) return true;
  if (N <= 0) {
    FAtEnd = true;
    return false;
  }
  FOutput.append(Buffer, static_cast<std::size_t>(N));
  return true;
}

bool TChildProcess::ReadLine(std::string& Line, Milliseconds Timeout) {
  const auto Deadline = DeadlineAfter(Timeout);
  for (;;) {
    if (const auto Newline = FOutput.find('\n', FLineStart); Newline != std::string::npos) {
      Line = FOutput.substr(FLineStart, Newline - FLineStart);
      FLineStart = Newline + 1;
      return true;
    }
    const Milliseconds Wait = Left(Deadline);
    if (Wait.count() <= 0 || !ReadSome(Wait)) return false;
  }
}

bool TChildProcess::WaitForLine(const std::string& Text, Milliseconds Timeout) {
  const auto Deadline = DeadlineAfter(Timeout);
  for (;;) {
    if (FOutput.find(Text) != std::string::npos) return true;
    const Milliseconds Wait = Left(Deadline);
    if (Wait.count() <= 0) return false;
    if (!ReadSome(Wait)) return FOutput.find(Text) != std::string::npos;
  }
}

std::optional<int> TChildProcess::WaitForExit(Milliseconds Timeout) {
  const auto Deadline = DeadlineAfter(Timeout);
  while (Running()) {
    const Milliseconds Wait = Left(Deadline);
    if (Wait.count() <= 0) return std::nullopt;
    // Read while the output lasts; after its end (or with a grandchild still holding the pipe),
    // look at the pid every few milliseconds.
    if (!ReadSome(std::min(Wait, Milliseconds(20)))) ::usleep(5000);
  }
  // The child has gone: collect what it left in the pipe, up to the end of its output (a
  // grandchild that still holds the pipe open gets five seconds).
  for (int Tries = 0; Tries < 50 && ReadSome(Milliseconds(100)); ++Tries) {
  }
  return FStatus;
}

bool TChildProcess::Running() {
  if (FEnded) return false;
  if (::waitpid(FPid, &FStatus, WNOHANG) == FPid) FEnded = true;
  return !FEnded;
}

void TChildProcess::Signal(int Number) {
  if (Running()) ::kill(FPid, Number);
}

void TChildProcess::Kill() {
  if (!Running()) return;
  ::kill(FPid, SIGKILL);
  while (::waitpid(FPid, &FStatus, 0) < 0 && errno == EINTR) {
  }
  FEnded = true;
}

int ExitCodeOf(int WaitStatus) {
  if (WIFEXITED(WaitStatus)) return WEXITSTATUS(WaitStatus);
  if (WIFSIGNALED(WaitStatus)) return 128 + WTERMSIG(WaitStatus);
  return -1;
}

}  // namespace safesync::process_internal
