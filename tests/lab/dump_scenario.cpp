// dump_scenario: a program with the dump on demand, asked where a fault of the dump would end
// the process, so that a test watches it from outside.
//
//   dump_scenario no-memory
//
// Makes the dump, refuses every allocation on every thread but the main one and sends itself
// SIGQUIT; once the dump's thread has answered, lets allocations through again and asks once
// more. The dump writes to standard error, which this program reads itself (through a pipe) and
// passes on to standard output. Exit status: 0 both answers came, 1 one did not come within
// 30 s, 77 this build cannot refuse allocations (ThreadSanitizer's), 2 bad usage.
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <new>
#include <string>

#include "support/ReplacedNew.h"
#include "watch/DumpOnDemand.h"

namespace {

const pid_t MainTid = ::gettid();
std::atomic<bool> Refusing{false};

void RefuseOffTheMainThread(std::size_t) {
  if (Refusing.load(std::memory_order_relaxed) && ::gettid() != MainTid) throw std::bad_alloc();
}
const bool HookInstalled = (test_support::AllocationHook = &RefuseOffTheMainThread, true);

// BLOCKS for at most 30 s: the standard error read up to a line that holds Until.
bool ReadUntil(int Fd, const std::string& Until, std::string& Read) {
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (Read.find(Until) == std::string::npos || Read.back() != '\n') {
    const auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(
        Deadline - std::chrono::steady_clock::now());
    if (Left.count() <= 0) return false;
    pollfd P{Fd, POLLIN, 0};
    if (::poll(&P, 1, static_cast<int>(Left.count())) <= 0) continue;
    char Buffer[4096];
    const ssize_t N = ::read(Fd, Buffer, sizeof Buffer);
    if (N <= 0) return false;
    Read.append(Buffer, static_cast<std::size_t>(N));
  }
  return true;
}

int NoMemory() {
  if (!test_support::kNewReplaced) {
    std::printf("SKIPPED: this build cannot refuse allocations\n");
    return 77;
  }
  int Err[2];
  if (::pipe(Err) != 0 || ::dup2(Err[1], STDERR_FILENO) < 0) return 1;
  TDumpOnDemand Dump("dump_scenario");
  std::string Said;
  Refusing = true;
  std::raise(SIGQUIT);
  const bool First = ReadUntil(Err[0], "no memory", Said);
  Refusing = false;
  std::raise(SIGQUIT);
  const bool Second = First && ReadUntil(Err[0], "Not frozen", Said);
  std::printf("%s", Said.c_str());
  std::printf("%s\n", Second ? "both answered" : "an answer did not come within 30 s");
  return Second ? 0 : 1;
}

}  // namespace

int main(int Argc, char** Argv) {
  (void)HookInstalled;
  if (Argc == 2 && std::string(Argv[1]) == "no-memory") return NoMemory();
  std::fprintf(stderr, "usage: dump_scenario no-memory\n");
  return 2;
}
