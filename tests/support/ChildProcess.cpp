/*
 * Starts a program with its output on a pipe and gathers that output while waiting, up to a
 * deadline, for a text or for the exit. Both waits read through ReadSome into FOutput. Running or
 * Kill reaps the child, and FEnded then keeps its pid from being used again. No lock guards this
 * state.
 */
#include "support/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

extern char** environ;

ChildProcess::ChildProcess(const std::vector<std::string>& Argv, bool MergeStderr) {
  int Pipe[2];
  // Close-on-exec drops both pipe ends in the child, so only the dup2 copies survive there. The
  // parent must also close its write end, or it would never read the end of the output.
  if (::pipe2(Pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  posix_spawn_file_actions_t Actions;
  posix_spawn_file_actions_init(&Actions);
  posix_spawn_file_actions_adddup2(&Actions, Pipe[1], STDOUT_FILENO);
  if (MergeStderr) posix_spawn_file_actions_adddup2(&Actions, Pipe[1], STDERR_FILENO);
  std::vector<char*> Args;
  for (const std::string& A : Argv) Args.push_back(const_cast<char*>(A.c_str()));
  Args.push_back(nullptr);
  const int Error = ::posix_spawn(&FPid, Args[0], &Actions, nullptr, Args.data(), environ);
  posix_spawn_file_actions_destroy(&Actions);
  ::close(Pipe[1]);
  FOut = Pipe[0];
  // A throwing constructor gets no destructor call, so the read end is closed here.
  if (Error != 0) {
    ::close(FOut);
    throw std::runtime_error("cannot start " + Argv[0]);
  }
}

ChildProcess::~ChildProcess() {
  Kill();
  ::close(FOut);
}

bool ChildProcess::ReadSome(std::chrono::milliseconds Timeout) {
  if (FAtEnd) return false;
  pollfd Poll{FOut, POLLIN, 0};
  // True means only that the end was not seen: a timeout or interrupted poll gives it too, and
  // callers check their own deadline.
  if (::poll(&Poll, 1, static_cast<int>(Timeout.count())) <= 0) return true;
  char Buffer[4096];
  const ssize_t N = ::read(FOut, Buffer, sizeof Buffer);
  if (N <= 0) {
    FAtEnd = true;
    return false;
  }
  FOutput.append(Buffer, static_cast<std::size_t>(N));
  return true;
}

bool ChildProcess::WaitForLine(const std::string& Text, std::chrono::milliseconds Timeout) {
  const auto Deadline = std::chrono::steady_clock::now() + Timeout;
  for (;;) {
    // Searches everything gathered so far, so text from before the call matches at once, even with
    // a zero timeout.
    if (FOutput.find(Text) != std::string::npos) return true;
    const auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(
        Deadline - std::chrono::steady_clock::now());
    if (Left.count() <= 0) return false;
    if (!ReadSome(Left)) return FOutput.find(Text) != std::string::npos;
  }
}

std::optional<int> ChildProcess::WaitForExit(std::chrono::milliseconds Timeout) {
  const auto Deadline = std::chrono::steady_clock::now() + Timeout;
  while (Running()) {
    const auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(
        Deadline - std::chrono::steady_clock::now());
    if (Left.count() <= 0) return std::nullopt;
    // Drain the output so a chatty child never blocks on a full pipe; at its end, poll the pid.
    if (!ReadSome(std::min(Left, std::chrono::milliseconds(20)))) ::usleep(5000);
  }
  // The child has gone: collect what it left in the pipe, up to the end of its output.
  for (int Tries = 0; Tries < 50 && ReadSome(std::chrono::milliseconds(100)); ++Tries) {
  }
  // This is the raw waitpid status: on Linux, exit code 3 arrives as 768, to be decoded with
  // WEXITSTATUS.
  return FStatus;
}

bool ChildProcess::Running() {
  if (FEnded) return false;
  if (::waitpid(FPid, &FStatus, WNOHANG) == FPid) FEnded = true;
  return !FEnded;
}

void ChildProcess::Kill() {
  if (!Running()) return;
  ::kill(FPid, SIGKILL);
  ::waitpid(FPid, &FStatus, 0);
  FEnded = true;
}
