// What the kernel says a thread of this process is doing, and a bounded poll.
//
// A thread that has really blocked (on a futex, a condition variable, a poll) is asleep: state
// 'S' in /proc. A test can wait for that instead of sleeping and hoping: "the setter is now
// blocked in the call", "the main thread sleeps in its wait and does not spin". Waiting for a
// state is bounded, and a false answer only ever means "not seen within the deadline".
// Any thread; Linux only.
#pragma once

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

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
