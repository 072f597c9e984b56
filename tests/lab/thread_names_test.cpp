// A frozen window's threads, as a debugger lists them: every worker carries the short name its
// click handler gave it ("c1p2 source"), so `gdb -batch -ex 'info threads'` tells the targets
// from the sources. The window is the lab's (the real window and click handler, offscreen),
// frozen on purpose and kept frozen by a watchdog time longer than the test.
#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/ChildProcess.h"

using namespace std::chrono_literals;

namespace {

const std::vector<std::string> kWorkers = {"c1p1 target", "c1p1 source", "c1p2 target",
                                           "c1p2 source"};

// The system names of the process's threads now, from /proc.
std::set<std::string> SystemNames(pid_t Pid) {
  std::set<std::string> Names;
  const std::string Tasks = "/proc/" + std::to_string(Pid) + "/task";
  DIR* Dir = ::opendir(Tasks.c_str());
  if (Dir == nullptr) return Names;
  while (const dirent* Entry = ::readdir(Dir)) {
    if (Entry->d_name[0] == '.') continue;
    std::ifstream Comm(Tasks + "/" + Entry->d_name + "/comm");
    std::string Name;
    if (std::getline(Comm, Name)) Names.insert(Name);
  }
  ::closedir(Dir);
  return Names;
}

bool HasAll(const std::set<std::string>& Names) {
  for (const std::string& W : kWorkers)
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
  while (!HasAll(SystemNames(Lab.Pid())) && std::chrono::steady_clock::now() < Deadline &&
         Lab.Running())
    std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(HasAll(SystemNames(Lab.Pid()))) << Lab.Output();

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

}  // namespace
