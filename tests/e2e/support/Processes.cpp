/*
 * Finds and runs the tools a test needs, and reads what a process leaves in files and under /proc.
 * RunTool goes through ProgramOnPath and FindProgram, so a missing tool is reported by name before
 * a child is made. Failures leave as the exception that Fail throws, while ThreadCount and
 * VirtualSize report an unreadable process through their return value.
 */
#include "Processes.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace e2e {

void Fail(const std::string& Message) { throw std::runtime_error(Message); }

std::string Hex(uint32_t Value) {
  char Text[16];
  std::snprintf(Text, sizeof Text, "0x%x", Value);
  return Text;
}

double Seconds(Clock::duration D) { return std::chrono::duration<double>(D).count(); }

int MillisecondsUntil(Clock::time_point Until) {
  const auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(Until - Clock::now());
  // A deadline already passed gives 0, so poll returns at once. One 5 s away gives 1000, so
  // callers have to loop and look at the clock again.
  return static_cast<int>(std::clamp<long long>(Left.count(), 0, 1000));
}

std::string DescribeStatus(int Status) {
  if (WIFEXITED(Status)) return "exit status " + std::to_string(WEXITSTATUS(Status));
  if (WIFSIGNALED(Status)) return "signal " + std::to_string(WTERMSIG(Status));
  return "wait status " + std::to_string(Status);
}

std::string ReadFile(const std::string& Path) {
  std::ifstream In(Path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
}

std::string FindProgram(const std::string& Name) {
  const char* Path = std::getenv("PATH");
  const std::string Dirs = Path != nullptr ? Path : "/usr/bin:/bin";
  std::size_t Start = 0;
  for (;;) {
    const std::size_t End = Dirs.find(':', Start);
    // With "/a:/b", Start 0 and End 2 give "/a"; then End is npos and substr takes the rest, "/b".
    // Empty entries are skipped.
    const std::string Dir = Dirs.substr(Start, End == std::string::npos ? End : End - Start);
    if (!Dir.empty() && ::access((Dir + "/" + Name).c_str(), X_OK) == 0) return Dir + "/" + Name;
    if (End == std::string::npos) return {};
    Start = End + 1;
  }
}

TChildOptions ProgramOnPath(const std::string& Name) {
  std::string Program = FindProgram(Name);
  if (Program.empty()) Fail("cannot run " + Name + ": it is not on PATH");
  return TChildOptions::Executing(std::move(Program));
}

std::string RunTool(const std::vector<std::string>& Argv, const TEnvironment& Environment,
                    std::chrono::milliseconds Timeout) {
  TChildOptions Options = ProgramOnPath(Argv.at(0));
  Options.MergeStderr = true;
  Options.SetEnvironment = Environment;
  TChildProcess Tool(Argv, Options);
  const auto Status = Tool.WaitForExit(Timeout);
  if (!Status) Fail(Argv[0] + " did not finish in time");
  if (!WIFEXITED(*Status) || WEXITSTATUS(*Status) != 0) {
    Fail(Argv[0] + " failed (" + DescribeStatus(*Status) + "): " + Tool.Output());
  }
  return Tool.Output();
}

void Stop(TChildProcess& Child, std::chrono::milliseconds Grace) {
  Child.Signal(SIGTERM);
  // The result is dropped because Kill follows whether or not the child ended in time.
  Child.WaitForExit(Grace);
  Child.Kill();
}

int ThreadCount(pid_t Pid) {
  // Each thread is an entry named by its id; names starting with a dot are not counted. A process
  // that has gone gives 0.
  DIR* Dir = ::opendir(("/proc/" + std::to_string(Pid) + "/task").c_str());
  if (Dir == nullptr) return 0;
  int Count = 0;
  while (const dirent* Entry = ::readdir(Dir)) Count += Entry->d_name[0] != '.';
  ::closedir(Dir);
  return Count;
}

long long VirtualSize(pid_t Pid) {
  std::ifstream Status("/proc/" + std::to_string(Pid) + "/status");
  std::string Key;
  // Stays -1 if there is no VmSize line, and the result is then negative.
  long long Kb = -1;
  while (Status >> Key) {
    if (Key == "VmSize:") {
      Status >> Kb;
      break;
    }
    // Drops the rest of the line, so that the next word read is a key again.
    Status.ignore(1 << 16, '\n');
  }
  return Kb * 1024;
}

// FPath is declared before FFd, so it is already set when open uses it.
TLog::TLog(std::string Path)
    : FPath(std::move(Path)),
      FFd(::open(FPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)) {
  if (FFd < 0) Fail("cannot write " + FPath);
}

TLog::~TLog() { ::close(FFd); }

}  // namespace e2e
