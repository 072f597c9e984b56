// What the kernel says a thread of this process is doing, and a bounded poll.
//
// A thread that has really blocked (on a futex, a condition variable, a poll) is asleep: state
// 'S' in /proc. A test can wait for that instead of sleeping and hoping: "the setter is now
// blocked in the call", "the main thread sleeps in its wait and does not spin". Waiting for a
// state is bounded, and a false answer only ever means "not seen within the deadline".
// Any thread; Linux only.
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

// The state letter of thread `Tid` of this process (R running, S asleep, D in the disk, ...), or
// '?' when it cannot be read (the thread has gone).
inline char ThreadState(unsigned long Tid) {
  std::ifstream Stat("/proc/self/task/" + std::to_string(Tid) + "/stat");
  std::stringstream Text;
  Text << Stat.rdbuf();
  const std::string Line = Text.str();
  // "tid (name) S ...": the name may hold anything, so look after its last ')'.
  const std::size_t Close = Line.rfind(')');
  if (Close == std::string::npos || Close + 2 >= Line.size()) return '?';
  return Line[Close + 2];
}

inline bool IsAsleep(unsigned long Tid) { return ThreadState(Tid) == 'S'; }

// The ids of this process's threads now, in no set order.
inline std::vector<unsigned long> ThreadIds() {
  std::vector<unsigned long> Ids;
  std::error_code Error;
  for (const auto& Entry : std::filesystem::directory_iterator("/proc/self/task", Error))
    Ids.push_back(std::stoul(Entry.path().filename().string()));
  return Ids;
}

// Whether thread `Tid` is asleep in the kernel's futex wait (process-private) for a word that
// reads `Expected`, as /proc/self/task/TID/syscall shows it. Where that file cannot be read (some
// containers refuse it), the thread's being asleep at all is taken instead.
inline bool AsleepOnFutex(unsigned long Tid, std::uint32_t Expected) {
  std::ifstream Syscall("/proc/self/task/" + std::to_string(Tid) + "/syscall");
  long Number = -1;
  std::string Address, Operation, Value;
  if (!(Syscall >> Number >> Address >> Operation >> Value)) return IsAsleep(Tid);
  return Number == SYS_futex && std::stoul(Operation, nullptr, 16) == FUTEX_WAIT_PRIVATE &&
         std::stoul(Value, nullptr, 16) == Expected && IsAsleep(Tid);
}

// Polls `Done` until it holds or the deadline passes; returns whether it held.
template <class TDone>
bool PollUntil(TDone Done, std::chrono::milliseconds Deadline) {
  const auto End = std::chrono::steady_clock::now() + Deadline;
  while (!Done()) {
    if (std::chrono::steady_clock::now() > End) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return true;
}
