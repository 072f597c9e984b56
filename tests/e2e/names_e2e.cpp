// names_e2e: the real window under a private Xvfb, clicked on "TThread (Deadlocks)" until it
// freezes: SIGQUIT then tells the held request and the stuck wait while the window stays frozen,
// and `gdb -batch -ex 'info threads'` lists the click's workers by the names the click handler
// gave them, the window's own threads by theirs, and no two threads by the same name (only the
// main thread shows as "deadlock-demo"). A click freezes the window most of the time, not always:
// the test clicks again until a dump says it is frozen, within a bound.
//
//   names_e2e DEMO ARTIFACT_DIR names MAX_CLICKS
//
// The X server, the window-manager stand-in and the clicks (through XTest) are in support/.
// Exit status: 0 passed, 1 failed, 77 skipped (no Xvfb or gdb and CI is not set, or a system that
// does not let gdb attach).
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/threads/Sanitizers.h"
#include "support/Demo.h"

namespace {

using namespace e2e;

// BLOCKS: asks the window for one dump (SIGQUIT) and returns it, up to its verdict.
std::string AskForADump(TChildProcess& Demo) {
  Demo.Signal(SIGQUIT);
  std::string Dump, Line;
  bool In = false;
  while (Demo.ReadLine(Line, 30s)) {
    if (Line.find(": dump on SIGQUIT") != std::string::npos) In = true;
    if (!In) continue;
    Dump += Line + "\n";
    if (Line.rfind("Not frozen", 0) == 0) return Dump;
    if (Line.rfind("  WaitFor(", 0) == 0 && Dump.find("Why it cannot end") != std::string::npos) {
      return Dump;
    }
  }
  return Dump;
}

// The number of passes a dump says the main thread has run so far, -1 if it says none.
long PassesSoFar(const std::string& Dump) {
  std::smatch Found;
  if (!std::regex_search(Dump, Found, std::regex(R"(dump on SIGQUIT, (\d+) pass\(es\) so far)")))
    return -1;
  return std::stol(Found[1].str());
}

// BLOCKS: what `gdb -batch -ex 'info threads'` says of the process (at most 60 s).
std::string GdbThreads(pid_t Pid) {
  TChildOptions Options = ProgramOnPath("gdb");
  Options.MergeStderr = true;
  TChildProcess Gdb({"gdb", "-nx", "-batch", "-ex", "info threads", "-p", std::to_string(Pid)},
                    Options);
  if (!Gdb.WaitForExit(60s)) Fail("gdb did not finish in 60 s");
  return Gdb.Output();
}

void Expect(bool Holds, const std::string& What, const std::string& Shown) {
  if (!Holds) Fail(What + ":\n" + Shown);
}

// ThreadSanitizer's runtime starts a thread of its own before main, named as the program.
#ifdef DEADLOCK_UNDER_TSAN
constexpr int kSanitizerThreads = 1;
#else
constexpr int kSanitizerThreads = 0;
#endif

// The threads' names in what gdb's `info threads` said, each with how many threads have it.
std::map<std::string, int> NamesIn(const std::string& Threads) {
  std::map<std::string, int> Names;
  const std::regex Named(R"re(\(LWP \d+\) "([^"]*)")re");
  for (auto It = std::sregex_iterator(Threads.begin(), Threads.end(), Named);
       It != std::sregex_iterator(); ++It)
    ++Names[(*It)[1].str()];
  return Names;
}

int Names(TContext& Context, int MaxClicks) {
  TDemo Demo(Context, TDemo::TPiped{});
  TChildProcess& Process = Demo.Process();
  std::string Dump;
  for (int Click = 0; Click < MaxClicks && Dump.find("FROZEN") == std::string::npos; ++Click) {
    const long PassesBefore = PassesSoFar(AskForADump(Process));
    Demo.Click(kDeadlockButton);
    // Until the click has been handled and its pairs have either frozen the window or all
    // ended (a busy machine may take a while to deliver the click): bounded.
    const auto Until = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      Dump = AskForADump(Process);
      const bool Ended =
          Dump.find("Threads (0):") != std::string::npos && PassesSoFar(Dump) > PassesBefore;
      if (Dump.find("FROZEN") != std::string::npos || Ended ||
          std::chrono::steady_clock::now() > Until)
        break;
      std::this_thread::sleep_for(20ms);
    }
  }
  Expect(Dump.find("FROZEN") != std::string::npos,
         "no freeze in " + std::to_string(MaxClicks) + " clicks", Process.Output());
  std::smatch Awaited;
  Expect(std::regex_search(Dump, Awaited,
                           std::regex(R"(\n  WaitFor\(plain click (\d+) pair (\d+) target\): )"
                                      R"(that thread's own request is held at position)")),
         "the dump names no held request of a pair", Dump);
  Expect(
      Dump.find("FROZEN: the main thread is in a WaitFor that can never end.") != std::string::npos,
      "the dump does not say why the main thread cannot go on", Dump);
  Expect(Process.Running(), "a dump ended the window", Process.Output());
  std::printf("frozen: click %s pair %s holds the main thread\n", Awaited[1].str().c_str(),
              Awaited[2].str().c_str());

  const std::string Threads = GdbThreads(Process.Pid());
  if (Threads.find("ptrace: Operation not permitted") != std::string::npos) {
    std::printf("SKIPPED: this system does not let gdb attach: %s\n", Threads.c_str());
    return kSkipped;
  }
  // Appended, not "c" + a temporary string: GCC 12 at -O3 warns falsely (-Wrestrict) on that.
  std::string Short = "c";
  Short.append(Awaited[1].str()).append("p").append(Awaited[2].str());
  Expect(Threads.find('"' + Short + " target\"") != std::string::npos,
         "gdb does not list the thread \"" + Short + " target\"", Threads);
  Expect(Threads.find('"' + Short + " source\"") != std::string::npos,
         "gdb does not list the thread \"" + Short + " source\"", Threads);
  std::map<std::string, int> Names = NamesIn(Threads);
  if (Names.count("deadlock-demo") != 0) Names["deadlock-demo"] -= kSanitizerThreads;
  for (const char* Own : {"deadlock-demo", "sigquit dump", "display watch"})
    Expect(Names[Own] == 1, std::string("gdb does not list one thread \"") + Own + "\"", Threads);
  for (const auto& [Name, Count] : Names)
    Expect(Count == 1, std::to_string(Count) + " threads are named \"" + Name + "\"", Threads);
  Expect(Process.Running(), "the window did not outlive gdb's look", Process.Output());
  std::printf(
      "gdb lists \"%s target\" and \"%s source\", and %zu threads, each by a name of "
      "its own\n",
      Short.c_str(), Short.c_str(), Names.size());
  return 0;
}

}  // namespace

int main(int Argc, char** Argv) {
  if (Argc < 5 || std::string(Argv[3]) != "names") {
    std::fprintf(stderr, "usage: names_e2e DEMO ARTIFACT_DIR names MAX_CLICKS\n");
    return 2;
  }
  const int MaxClicks = std::atoi(Argv[4]);
  return RunE2e({Argv[1], Argv[2], "names", {"gdb"}, true},
                [MaxClicks](TContext& Context) { return Names(Context, MaxClicks); });
}
