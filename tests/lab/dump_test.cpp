// The dump on demand: SIGQUIT to a running lab (the real window and its threads, offscreen)
// prints what every thread is doing and the main thread's frames, with the diagnosis when it is
// frozen, and the program goes on as if nothing had happened.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/ChildProcess.h"

using namespace std::chrono_literals;

namespace {

// BLOCKS until Pid catches SIGQUIT (its dump is installed), for at most 30 s. This only watches
// another process; it arranges nothing.
bool WaitUntilQuitCaught(pid_t Pid) {
  const auto Deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < Deadline) {
    std::ifstream Status("/proc/" + std::to_string(Pid) + "/status");
    for (std::string Key; Status >> Key;) {
      std::string Value;
      Status >> Value;
      if (Key == "SigCgt:" && (std::stoul(Value, nullptr, 16) & (1UL << (SIGQUIT - 1))) != 0)
        return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Asks for one dump and returns it, from its first line to its verdict line.
std::string AskForADump(ChildProcess& Lab) {
  Lab.Signal(SIGQUIT);
  std::string Dump, Line;
  bool In = false;
  while (Lab.ReadLine(Line, 30s)) {
    if (Line.find(": dump on SIGQUIT") != std::string::npos) In = true;
    if (!In) continue;
    Dump += Line + "\n";
    if (Line.rfind("Not frozen", 0) == 0) return Dump;
    if (Line.rfind("  WaitFor(", 0) == 0 && Dump.find("Why it cannot end") != std::string::npos)
      return Dump;
  }
  return Dump;
}

TEST(DumpOnDemand, AFrozenWindowTellsTheHeldRequestAndTheStuckWaitAndStaysAsItIs) {
  // One pair, source first: the first pass runs the source's wait with its target's request held
  // behind it.
  ChildProcess Lab({DEADLOCK_LAB_EXE, "--kind", "plain", "--order", "source-first", "--pairs", "1",
                    "--watchdog", "600000"},
                   true);
  ASSERT_TRUE(WaitUntilQuitCaught(Lab.Pid())) << Lab.Output();
  // The freeze comes with the first pass after the click; until then a dump says "Not frozen".
  // (A bounded watch of another process, asked every 10 ms.)
  std::string Dump;
  const auto Deadline = std::chrono::steady_clock::now() + 60s;
  while (Dump.find("FROZEN") == std::string::npos && std::chrono::steady_clock::now() < Deadline &&
         Lab.Running()) {
    Dump = AskForADump(Lab);
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_NE(Dump.find("FROZEN"), std::string::npos) << Lab.Output();
  EXPECT_NE(Dump.find("Main thread, outermost first:\n  pass "), std::string::npos) << Dump;
  EXPECT_NE(Dump.find("    WaitFor(plain click 1 pair 1 target)\n"), std::string::npos) << Dump;
  EXPECT_NE(Dump.find("  WaitFor(plain click 1 pair 1 target): that thread's own request is held "
                      "at position "),
            std::string::npos)
      << Dump;
  EXPECT_NE(Dump.find("Threads (2):\n  plain click 1 pair 1 target: waiting for its answer: held "
                      "at position 2 of the batch of pass "),
            std::string::npos)
      << Dump;
  EXPECT_NE(Dump.find("  plain click 1 pair 1 source: waiting for its answer: its method runs on "
                      "the main thread, at position 1"),
            std::string::npos)
      << Dump;
  EXPECT_TRUE(Lab.Running()) << "a dump does not end the program";
  EXPECT_NE(AskForADump(Lab).find("FROZEN"), std::string::npos) << "and it can be asked again";
}

TEST(DumpOnDemand, AResponsiveWindowListsItsThreadsAndGoesOnToTheEnd) {
  ChildProcess Lab({DEADLOCK_LAB_EXE, "--kind", "safe", "--clicks", "40", "--interval", "25"},
                   true);
  ASSERT_TRUE(WaitUntilQuitCaught(Lab.Pid())) << Lab.Output();
  const std::string Dump = AskForADump(Lab);
  EXPECT_NE(Dump.find("deadlock-lab: dump on SIGQUIT"), std::string::npos) << Lab.Output();
  EXPECT_NE(Dump.find("Not frozen"), std::string::npos) << Dump;
  EXPECT_NE(Dump.find("Threads ("), std::string::npos) << Dump;
  const auto Status = Lab.WaitForExit(120s);
  ASSERT_TRUE(Status.has_value()) << Lab.Output();
  EXPECT_TRUE(WIFEXITED(*Status) && WEXITSTATUS(*Status) == 0) << Lab.Output();
  EXPECT_NE(Lab.Output().find("pairs started: 400  pairs ended: 400  freezes: 0"),
            std::string::npos)
      << "every click was made and every pair ended:\n"
      << Lab.Output();
}

}  // namespace
