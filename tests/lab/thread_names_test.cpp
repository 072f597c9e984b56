// The system names of the threads, as a debugger and top list them: every worker carries the
// short name its click handler gave it ("c1p2 source"), so `gdb -batch -ex 'info threads'` tells
// the targets from the sources; the window's own threads carry names of their own, so that only
// the main thread shows as the program; and a pair's names stay apart however high the clicks
// count. The lab's window is the real window and click handler, offscreen, frozen on purpose and
// kept frozen by a watchdog time longer than the test.
#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "demo/DeadlockForm.h"
#include "platform/threads/Sanitizers.h"
#include "support/ChildProcess.h"

using namespace std::chrono_literals;

namespace {

// The lab's workers of its one frozen click, and two threads of its own.
const std::vector<std::string> kWorkers = {"c1p1 target", "c1p1 source",  "c1p2 target",
                                           "c1p2 source", "sigquit dump", "freeze watch"};

// ThreadSanitizer's runtime starts a thread of its own before main, named as the program.
#ifdef DEADLOCK_UNDER_TSAN
constexpr int kSanitizerThreads = 1;
#else
constexpr int kSanitizerThreads = 0;
#endif

// The system names of the process's threads now, from /proc, each with how many threads have it.
std::map<std::string, int> SystemNames(pid_t Pid) {
  std::map<std::string, int> Names;
  const std::string Tasks = "/proc/" + std::to_string(Pid) + "/task";
  DIR* Dir = ::opendir(Tasks.c_str());
  if (Dir == nullptr) return Names;
  while (const dirent* Entry = ::readdir(Dir)) {
    if (Entry->d_name[0] == '.') continue;
    std::ifstream Comm(Tasks + "/" + Entry->d_name + "/comm");
    std::string Name;
    if (std::getline(Comm, Name)) ++Names[Name];
  }
  ::closedir(Dir);
  return Names;
}

bool HasAll(const std::map<std::string, int>& Names, const std::vector<std::string>& Wanted) {
  for (const std::string& W : Wanted)
    if (Names.count(W) == 0) return false;
  return true;
}

TEST(ThreadNames, GdbListsTheWorkersOfAFrozenWindowByTheirNames) {
  // Source first: the freeze comes with the first pass, every worker started and waiting.
  ChildProcess Lab({DEADLOCK_LAB_EXE, "--kind", "plain", "--order", "source-first", "--pairs", "2",
                    "--watchdog", "600000"},
                   true);
  // The names show once each worker has started; the deadline bounds a lab that never gets
  // there. (This only watches another process; it arranges nothing.)
  const auto Deadline = std::chrono::steady_clock::now() + 60s;
  while (!HasAll(SystemNames(Lab.Pid()), kWorkers) && std::chrono::steady_clock::now() < Deadline &&
         Lab.Running())
    std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(HasAll(SystemNames(Lab.Pid()), kWorkers)) << Lab.Output();

  ChildProcess Gdb(
      {GDB_EXE, "-nx", "-batch", "-ex", "info threads", "-p", std::to_string(Lab.Pid())}, true);
  ASSERT_TRUE(Gdb.WaitForExit(90s).has_value()) << "gdb did not finish";
  const std::string& Said = Gdb.Output();
  if (Said.find("ptrace: Operation not permitted") != std::string::npos)
    GTEST_SKIP() << "this system does not let gdb attach: " << Said;
  for (const std::string& W : kWorkers)
    EXPECT_NE(Said.find('"' + W + '"'), std::string::npos) << "gdb does not list " << W << ":\n"
                                                           << Said;
  EXPECT_TRUE(Lab.Running()) << "the frozen window stays frozen while gdb looks";
}

TEST(ThreadNames, OnlyTheWindowsMainThreadShowsAsTheProgramAndNoTwoShare) {
  // With --explain the window has every thread of its own: the dump, the watchdog and the one
  // that waits to start the explanation window.
  ChildProcess Demo({DEADLOCK_DEMO_EXE, "--explain"}, true);
  const std::vector<std::string> Own = {"deadlock-demo", "sigquit dump", "freeze watch",
                                        "explain window"};
  std::map<std::string, int> Names;
  const auto Deadline = std::chrono::steady_clock::now() + 60s;
  while (!HasAll(Names = SystemNames(Demo.Pid()), Own) &&
         std::chrono::steady_clock::now() < Deadline && Demo.Running())
    std::this_thread::sleep_for(10ms);
  std::string Listed;
  for (const auto& [Name, Count] : Names) Listed += " \"" + Name + "\" x" + std::to_string(Count);
  EXPECT_TRUE(HasAll(Names, Own)) << Listed << "\n" << Demo.Output();
  for (auto [Name, Count] : Names) {
    if (Name == "deadlock-demo") Count -= kSanitizerThreads;
    EXPECT_EQ(Count, 1) << Name << " in" << Listed;
  }
}

TEST(ThreadNames, APairsNamesStayWholeAndApartPastClick10000) {
  // The window cut "c10000p10 safe tgt" and "c10000p10 safe src" both to "c10000p10 safe ".
  struct TCase {
    bool Safe, Source;
    int Click, Pair;
    const char* Name;
  } const Cases[] = {
      {false, false, 1, 1, "c1p1 target"},
      {true, true, 1, 1, "c1p1 safe src"},
      {true, false, 1000, 10, "c1000p10 safe t"},
      {true, false, 10000, 10, "c10000p10 tgt"},
      {false, true, 1000000, 5000, "c1000000p5000 s"},
      {true, true, INT_MAX, 10, "c2147483647p10s"},
  };
  for (const TCase& C : Cases)
    EXPECT_EQ(PairThreadSystemName(C.Safe, C.Source, C.Click, C.Pair), C.Name);

  // Every name of one kind, over clicks and pairs the window (10 a click) and the lab (at most
  // 1,000,000 clicks of 5,000 pairs) can make: at most 15 bytes, and no two alike.
  for (const bool Safe : {false, true}) {
    std::map<std::string, std::string> Seen;  // name: whose
    for (const int Click : {1, 9, 10, 999, 1000, 9999, 10000, 10001, 99999, 100000, 999999, 1000000,
                            1000001, 99999999, 100000000, INT_MAX})
      for (const int Pair : {1, 2, 9, 10, 11, 99, 100, 999, 1000, 4999, 5000}) {
        if (Pair > 10 && Click > 1000000) continue;  // neither makes those
        for (const bool Source : {false, true}) {
          const std::string Name = PairThreadSystemName(Safe, Source, Click, Pair);
          const std::string Whose =
              std::to_string(Click) + "/" + std::to_string(Pair) + (Source ? " source" : " target");
          EXPECT_LE(Name.size(), 15u) << Whose << ": " << Name;
          const auto [It, New] = Seen.emplace(Name, Whose);
          EXPECT_TRUE(New) << Whose << " and " << It->second << " are both \"" << Name << "\"";
        }
      }
  }
}

}  // namespace
