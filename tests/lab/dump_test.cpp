// The dump on demand: SIGQUIT to a running lab (the real window and its threads, offscreen)
// prints what every thread is doing and the main thread's frames, with the diagnosis when it is
// frozen, and the program goes on as if nothing had happened. And the dump itself, built here
// with its pause points (DEADLOCK_DUMP_SEAMS): a handler caught between loading the wake
// descriptor and writing to it, while the dump goes; and a SIGQUIT that finds no memory
// (dump_scenario, watched from outside).
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/ChildProcess.h"
#include "watch/DumpOnDemand.h"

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

// --- the dump itself, through its pause points ----------------------------------------------

std::atomic<bool> SeamsArmed{false};
std::atomic<int> HandlerFd{-1};         // the descriptor a caught handler holds
std::atomic<bool> HandlerLetGo{false};  // lets the caught handler write
std::atomic<bool> CloseWaited{false};   // the destructor found the handler still there

// BLOCKS until Holds, or 30 s. Only spins on atomics: it may run in a signal handler.
template <class F>
bool SpinUntil(F Holds) {
  const auto Deadline = std::chrono::steady_clock::now() + 30s;
  while (!Holds()) {
    if (std::chrono::steady_clock::now() > Deadline) return false;
    ::sched_yield();
  }
  return true;
}

// A thread that only waits, in poll (where every build, ThreadSanitizer's too, runs a signal's
// handler at once), until the object goes: somewhere for a signal's handler to run.
class TSignalTarget {
 public:
  TSignalTarget() {
    if (::pipe(FEnd) != 0) throw std::runtime_error("no pipe");
    FThread = std::thread([this] {
      pollfd P{FEnd[0], POLLIN, 0};
      while (::poll(&P, 1, -1) <= 0) {
      }
    });
  }
  ~TSignalTarget() {
    (void)!::write(FEnd[1], "x", 1);
    FThread.join();
    ::close(FEnd[0]);
    ::close(FEnd[1]);
  }
  pthread_t Handle() { return FThread.native_handle(); }

 private:
  int FEnd[2];
  std::thread FThread;
};

TEST(DumpOnDemand, AHandlerHoldingTheWakeDescriptorIsWaitedForBeforeThePipeCloses) {
  // This would write a byte into whatever took the descriptor's number once the pipe was
  // closed, when the destructor closed it without waiting.
  auto Dump = std::make_unique<TDumpOnDemand>("dump_test");
  auto Handler = std::make_unique<TSignalTarget>();
  SeamsArmed = true;
  ASSERT_EQ(::pthread_kill(Handler->Handle(), SIGQUIT), 0);
  ASSERT_TRUE(SpinUntil([] { return HandlerFd.load() >= 0; })) << "the handler never ran";

  std::atomic<bool> Destroyed{false};
  std::thread Destroyer([&] {
    Dump.reset();
    Destroyed = true;
  });
  ASSERT_TRUE(SpinUntil([&] { return Destroyed.load() || CloseWaited.load(); }));
  const bool ClosedUnderTheHandler = Destroyed;
  // A closed descriptor's number goes to the next one opened: take it for a file of our own.
  std::vector<int> Files;
  int Reused = -1;
  while (ClosedUnderTheHandler && Reused < 0 && Files.size() < 64) {
    Files.push_back(::memfd_create("reused", MFD_CLOEXEC));
    if (Files.back() == HandlerFd) Reused = Files.back();
  }
  HandlerLetGo = true;
  Destroyer.join();
  Handler.reset();
  SeamsArmed = false;

  EXPECT_FALSE(ClosedUnderTheHandler)
      << "the dump closed its pipe while a handler still held the descriptor";
  if (Reused >= 0) {
    struct stat Info {};
    ASSERT_EQ(::fstat(Reused, &Info), 0);
    EXPECT_EQ(Info.st_size, 0) << "the handler wrote into a descriptor opened after the dump went";
  }
  for (const int F : Files) ::close(F);
}

TEST(DumpOnDemand, ASigquitWithNoMemorySaysSoInOneLineAndTheProgramGoesOn) {
  ChildProcess Scenario({DUMP_SCENARIO_EXE, "no-memory"}, true);
  const auto Status = Scenario.WaitForExit(60s);
  ASSERT_TRUE(Status.has_value()) << "no end within 60 s:\n" << Scenario.Output();
  if (WIFEXITED(*Status) && WEXITSTATUS(*Status) == 77) GTEST_SKIP() << Scenario.Output();
  ASSERT_TRUE(WIFEXITED(*Status) && WEXITSTATUS(*Status) == 0)
      << "the program did not go on: "
      << (WIFSIGNALED(*Status) ? "killed by signal " + std::to_string(WTERMSIG(*Status)) : "")
      << "\n"
      << Scenario.Output();
  const std::string& Said = Scenario.Output();
  EXPECT_NE(Said.find("dump_scenario: no memory for the dump on SIGQUIT\n"
                      "dump_scenario: dump on SIGQUIT"),
            std::string::npos)
      << "one line for the dump with no memory, then a whole dump once there is some:\n"
      << Said;
}

}  // namespace

namespace dump_seams {

void Reached(TPoint Point, int Fd) {
  if (!SeamsArmed.load()) return;
  switch (Point) {
    case TPoint::HandlerHoldsWakeFd:
      HandlerFd = Fd;
      SpinUntil([] { return HandlerLetGo.load(); });
      break;
    case TPoint::CloseWaitsForHandler:
      CloseWaited = true;
      break;
  }
}

}  // namespace dump_seams
