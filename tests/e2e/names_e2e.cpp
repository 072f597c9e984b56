// The real window under a private Xvfb, clicked on "TThread (Deadlocks)" until it freezes:
// SIGQUIT then tells the held request and the stuck wait while the window stays frozen, and
// `gdb -batch -ex 'info threads'` lists the click's workers by the names the click handler gave
// them. A click freezes the window most of the time, not always: the test clicks again until a
// dump says it is frozen, within a bound.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/ChildProcess.h"

using namespace std::chrono_literals;

namespace {

constexpr int kMaxClicks = 20;

// Runs a tool to its end (BLOCKS, at most 60 s) and returns its output.
std::string RunTool(const std::vector<std::string>& Argv) {
  ChildProcess Tool(Argv, true);
  EXPECT_TRUE(Tool.WaitForExit(60s).has_value()) << Argv[0] << " did not finish";
  return Tool.Output();
}

// A display nobody uses, from this process's id, and its server; waits (bounded) until the
// server has made its socket.
std::string StartXvfb(std::optional<ChildProcess>& Server) {
  for (int N = 300 + ::getpid() % 400;; ++N) {
    const std::string Socket = "/tmp/.X11-unix/X" + std::to_string(N);
    const std::string Lock = "/tmp/.X" + std::to_string(N) + "-lock";
    if (std::filesystem::exists(Socket) || std::filesystem::exists(Lock)) continue;
    const std::string Display = ":" + std::to_string(N);
    Server.emplace(std::vector<std::string>{XVFB_EXE, Display, "-screen", "0", "640x480x24",
                                            "-nolisten", "tcp"},
                   true);
    const auto Deadline = std::chrono::steady_clock::now() + 30s;
    while (!std::filesystem::exists(Socket) && std::chrono::steady_clock::now() < Deadline &&
           Server->Running())
      std::this_thread::sleep_for(10ms);
    return std::filesystem::exists(Socket) ? Display : "";
  }
}

// Asks the window for one dump (SIGQUIT) and returns it, up to its verdict.
std::string AskForADump(ChildProcess& Demo) {
  Demo.Signal(SIGQUIT);
  std::string Dump, Line;
  bool In = false;
  while (Demo.ReadLine(Line, 30s)) {
    if (Line.find(": dump on SIGQUIT") != std::string::npos) In = true;
    if (!In) continue;
    Dump += Line + "\n";
    if (Line.rfind("Not frozen", 0) == 0) return Dump;
    if (Line.rfind("  WaitFor(", 0) == 0 && Dump.find("Why it cannot end") != std::string::npos)
      return Dump;
  }
  return Dump;
}

// Ends the server with SIGTERM, so that it takes its lock file and socket with it.
struct TEndServer {
  std::optional<ChildProcess>& Server;
  ~TEndServer() {
    if (!Server) return;
    Server->Signal(SIGTERM);
    Server->WaitForExit(10s);
  }
};

TEST(FrozenWindow, AnswersSigquitAndShowsItsWorkersByNameInGdb) {
  std::optional<ChildProcess> Server;
  const TEndServer EndServer{Server};
  const std::string Display = StartXvfb(Server);
  ASSERT_FALSE(Display.empty()) << "Xvfb did not start: " << Server->Output();
  ::setenv("DISPLAY", Display.c_str(), 1);  // for the window and xdotool; no thread runs yet
  ::setenv("QT_QPA_PLATFORM", "xcb", 1);
  ChildProcess Demo({DEADLOCK_DEMO_EXE}, true);
  const std::string Found = RunTool(
      {XDOTOOL_EXE, "search", "--sync", "--onlyvisible", "--pid", std::to_string(Demo.Pid())});
  const std::string Window = Found.substr(0, Found.find('\n'));
  ASSERT_FALSE(Window.empty()) << "no window: " << Demo.Output();

  std::string Dump;
  for (int Click = 0; Click < kMaxClicks && Dump.find("FROZEN") == std::string::npos; ++Click) {
    // The middle of "TThread (Deadlocks)" (its place in the window's layout).
    RunTool({XDOTOOL_EXE, "mousemove", "--window", Window, "100", "36", "click", "1"});
    Dump = AskForADump(Demo);
  }
  ASSERT_NE(Dump.find("FROZEN"), std::string::npos) << "no freeze in " << kMaxClicks << " clicks:\n"
                                                    << Demo.Output();
  std::smatch Awaited;
  ASSERT_TRUE(std::regex_search(Dump, Awaited,
                                std::regex(R"(\n  WaitFor\(plain click (\d+) pair (\d+) target\): )"
                                           R"(that thread's own request is held at position)")))
      << Dump;
  EXPECT_NE(Dump.find("FROZEN: the main thread is in a WaitFor that can never end."),
            std::string::npos);
  EXPECT_TRUE(Demo.Running()) << "a dump does not end the window";

  const std::string Threads =
      RunTool({GDB_EXE, "-nx", "-batch", "-ex", "info threads", "-p", std::to_string(Demo.Pid())});
  if (Threads.find("ptrace: Operation not permitted") != std::string::npos)
    GTEST_SKIP() << "this system does not let gdb attach: " << Threads;
  const std::string Short = "c" + Awaited[1].str() + "p" + Awaited[2].str();
  EXPECT_NE(Threads.find('"' + Short + " target\""), std::string::npos) << Threads;
  EXPECT_NE(Threads.find('"' + Short + " source\""), std::string::npos) << Threads;
  EXPECT_TRUE(Demo.Running()) << "still frozen after gdb has looked";
}

}  // namespace
