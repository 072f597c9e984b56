// A program of one's own with the freeze watch on (SafeSync::watch, built against the installed
// package), that freezes on purpose the way the plain Synchronize does, and a watchdog around it.
//
//   watch_consumer DIR
//       Runs the checks below, each in a child process of its own (this program again, with a
//       mode), and exits 0 when all held, 1 otherwise, with one line for each that failed.
//   watch_consumer --freeze DIR      the child that freezes (never ends by itself)
//   watch_consumer --busy            the child that is only busy (ends by itself, exit 0)
//   watch_consumer --explain         the child that freezes with the explanation window on
//
// The freeze: a source whose method waits on the main thread for its target, queued first, and
// the target's own request queued behind it, both before the main thread takes them as one batch.
// The target's request is then held behind the waiting method for good. The child's watch must
// write the diagnosis to standard error, hand it to the callback (which says what it got), and
// answer SIGQUIT with the dump of its threads; the parent then ends it with SIGKILL.
//
// Busy: the main thread is away from its loop in a WaitFor that can end, many times the watchdog's
// time; the watch must say nothing.
//
// Explained: the same freeze with ExplainWindow on, started with PATH set to a folder that holds
// a fake viewer (a script made here, that says on standard error what it was given and what the
// folder holds, and ends), or to one that holds none: the watch must start the viewer with a
// freeze folder holding the diagnosis and the trace; without one it must say so in one line and
// go on to its callback.
//
// Every wait is bounded: the parent gives each child kChildLimit, then kills it.
#include <poll.h>
#include <safesync/safesync.h>
#include <safesync/watch/FreezeWatch.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

using namespace std::chrono_literals;

namespace {

constexpr auto kChildLimit = 60s;
constexpr auto kQueueLimit = 10s;

class TTarget : public safesync::TThread {
 public:
  TTarget() : TThread(true) {}

 protected:
  void Execute() override {
    Synchronize([] {});
  }
};

class TSource : public safesync::TThread {
 public:
  explicit TSource(TTarget* ATarget) : TThread(true), Target(ATarget) {}

 protected:
  void Execute() override {
    Synchronize([this] { (void)Target->WaitFor(); });
  }

 private:
  TTarget* Target;
};

safesync::TFreezeWatch* FrozenWatch = nullptr;  // the frozen child's watch

// The callback's line: what the report held, so the parent can see that it got all of it, and
// whether the freeze's trace stands against a write on demand.
void SayWhatTheReportHolds(const safesync::TFreezeReport& R) {
  std::string Why;
  const bool Kept = FrozenWatch != nullptr && !FrozenWatch->WriteTrace(Why) &&
                    Why.find("not replaced") != std::string::npos;
  const bool Held =
      !R.Diagnosis.Stuck.empty() && R.Diagnosis.Stuck[0].Kind == safesync::TStuckWait::TKind::Held;
  std::ifstream Trace(R.TraceWritten);
  std::fprintf(stderr,
               "callback: %zu stuck wait(s), first held: %s, json names the kind: %s, "
               "trace written: %s, kept: %s\n",
               R.Diagnosis.Stuck.size(), Held ? "yes" : "no",
               R.Json.find("\"held_in_batch\"") != std::string::npos ? "yes" : "no",
               Trace.good() && !R.TraceJson.empty() ? "yes" : "no", Kept ? "yes" : "no");
  std::fflush(stderr);
}

int Freeze(const std::string& Dir) {
  safesync::TFreezeWatch Watch({.Watchdog = 200ms,
                                .TracePath = Dir + "/trace.json",
                                .OnFreeze = &SayWhatTheReportHolds,
                                .DumpOnSigquit = true});
  FrozenWatch = &Watch;
  auto* Target = new TTarget;
  auto* Source = new TSource(Target);
  Target->SetName("freeze target");
  Source->SetName("freeze source");
  Source->Resume();
  if (!safesync::WaitUntilQueued(1, kQueueLimit)) return 3;
  Target->Resume();
  if (!safesync::WaitUntilQueued(2, kQueueLimit)) return 3;
  std::fprintf(stderr, "child: both requests queued, running the pass\n");
  std::fflush(stderr);
  (void)safesync::CheckSynchronize();  // never returns: the source's method waits for ever
  return 4;
}

void SayTheReportCame(const safesync::TFreezeReport&) {
  std::fprintf(stderr, "callback: the report came\n");
  std::fflush(stderr);
}

int FreezeExplained() {
  safesync::TFreezeWatch Watch({.Watchdog = 200ms,
                                .OnFreeze = &SayTheReportCame,
                                .Program = "explained consumer",
                                .ExplainWindow = true});
  auto* Target = new TTarget;
  auto* Source = new TSource(Target);
  Source->Resume();
  if (!safesync::WaitUntilQueued(1, kQueueLimit)) return 3;
  Target->Resume();
  if (!safesync::WaitUntilQueued(2, kQueueLimit)) return 3;
  (void)safesync::CheckSynchronize();  // never returns
  return 4;
}

class TSleeper : public safesync::TThread {
 public:
  TSleeper() : TThread(true) {}

 protected:
  void Execute() override { safesync::Sleep(1000); }
};

int Busy() {
  safesync::TFreezeWatch Watch({.Watchdog = 50ms});
  auto* Sleeper = new TSleeper;
  Sleeper->SetName("sleeper");
  Sleeper->Resume();
  (void)Sleeper->WaitFor();  // away 20 watchdog times, in a wait that ends
  Sleeper->Free();
  return Watch.Frozen() ? 5 : 0;
}

struct TChild {
  pid_t Pid = -1;
  int Status = 0;
  std::string Err;  // its standard error
};

// Starts this program with Args and the environment Environment ("NAME=value" each), its
// standard error read into Child.Err. Calls Step with what it
// has said so far whenever it says more; Step returns false once it has done its part. Ends the
// child with SIGKILL when it outlives kChildLimit or once Step is done and KillWhenDone is set.
TChild Run(const std::vector<std::string>& Args, const auto& Step, bool KillWhenDone,
           const std::vector<std::string>& Environment) {
  TChild Child;
  int Pipe[2];
  if (::pipe(Pipe) != 0) return Child;
  posix_spawn_file_actions_t Actions;
  posix_spawn_file_actions_init(&Actions);
  posix_spawn_file_actions_adddup2(&Actions, Pipe[1], STDERR_FILENO);
  posix_spawn_file_actions_addclose(&Actions, Pipe[0]);
  std::vector<char*> Argv{const_cast<char*>("/proc/self/exe")};
  for (const std::string& A : Args) Argv.push_back(const_cast<char*>(A.c_str()));
  Argv.push_back(nullptr);
  std::vector<char*> Env;
  for (const std::string& E : Environment) Env.push_back(const_cast<char*>(E.c_str()));
  Env.push_back(nullptr);
  const int Failed =
      posix_spawn(&Child.Pid, "/proc/self/exe", &Actions, nullptr, Argv.data(), Env.data());
  posix_spawn_file_actions_destroy(&Actions);
  ::close(Pipe[1]);
  if (Failed != 0) {
    Child.Pid = -1;
    ::close(Pipe[0]);
    return Child;
  }
  const auto Deadline = std::chrono::steady_clock::now() + kChildLimit;
  bool Stepping = true;
  for (;;) {
    const auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(
        Deadline - std::chrono::steady_clock::now());
    if (Left <= 0ms) break;
    pollfd Fd{Pipe[0], POLLIN, 0};
    if (::poll(&Fd, 1, static_cast<int>(Left.count())) <= 0) continue;
    char Buffer[4096];
    const ssize_t N = ::read(Pipe[0], Buffer, sizeof Buffer);
    if (N <= 0) break;  // it has ended
    Child.Err.append(Buffer, static_cast<std::size_t>(N));
    if (Stepping) Stepping = Step(Child);
    if (!Stepping && KillWhenDone) break;
  }
  ::kill(Child.Pid, SIGKILL);  // past its end this finds a zombie and does nothing
  ::waitpid(Child.Pid, &Child.Status, 0);
  ::close(Pipe[0]);
  return Child;
}

// This program's environment, with each of Changes ("NAME=value") in place of the name's own.
std::vector<std::string> EnvironmentWith(const std::vector<std::string>& Changes) {
  std::vector<std::string> Env;
  for (char** E = environ; *E != nullptr; ++E) {
    const std::string Entry = *E;
    bool Replaced = false;
    for (const std::string& C : Changes)
      Replaced = Replaced || Entry.starts_with(C.substr(0, C.find('=') + 1));
    if (!Replaced) Env.push_back(Entry);
  }
  Env.insert(Env.end(), Changes.begin(), Changes.end());
  return Env;
}

int Failures = 0;

void Expect(bool Ok, const std::string& What, const TChild& Child) {
  if (Ok) return;
  ++Failures;
  std::fprintf(stderr, "watch_consumer: %s; the child said:\n%s\n", What.c_str(),
               Child.Err.c_str());
}

bool Says(const TChild& Child, const char* Text) {
  return Child.Err.find(Text) != std::string::npos;
}

void CheckFreeze(const std::string& Dir) {
  bool Quit = false;
  const TChild Child = Run(
      {"--freeze", Dir},
      [&Quit](const TChild& C) {
        if (!Quit && Says(C, "callback: ")) {
          ::kill(C.Pid, SIGQUIT);  // now the dump
          Quit = true;
        }
        // Done once the dump's last line is in: its reason why the wait cannot end.
        const std::size_t Dump = C.Err.find("dump on SIGQUIT");
        return Dump == std::string::npos ||
               C.Err.find("request has run.\n", Dump) == std::string::npos;
      },
      true, EnvironmentWith({}));
  Expect(Child.Pid > 0, "the frozen child could not be started", Child);
  Expect(WIFSIGNALED(Child.Status) && WTERMSIG(Child.Status) == SIGKILL,
         "the frozen child ended by itself instead of staying frozen until killed", Child);
  const char* Diagnosis[] = {
      "FROZEN: the main thread has been away from the message loop for ",
      ("WaitFor(freeze target): that thread's own request is held at position 2 of the batch of "
       "pass 1, behind the request running at position 1"),
      "pass 1: batch of 2, running position 1 (freeze source)",
      ("callback: 1 stuck wait(s), first held: yes, json names the kind: yes, trace written: yes, "
       "kept: yes"),
      "dump on SIGQUIT",
      "freeze source: waiting for its answer: its method runs on the main thread, at position 1",
      "freeze target: waiting for its answer: held at position 2 of the batch of pass 1",
      "FROZEN: the main thread is in a WaitFor that can never end.",
  };
  Expect(!Says(Child, "Sanitizer"), "a sanitizer spoke in the frozen child", Child);
  for (const char* Line : Diagnosis)
    Expect(Says(Child, Line), std::string("no \"") + Line + "\"", Child);
}

void CheckBusy() {
  const TChild Child = Run(
      {"--busy"}, [](const TChild&) { return true; }, false, EnvironmentWith({}));
  Expect(WIFEXITED(Child.Status) && WEXITSTATUS(Child.Status) == 0,
         "the busy child did not end with 0 (5: it was reported frozen)", Child);
  Expect(!Says(Child, "FROZEN"), "the busy child was reported frozen", Child);
  Expect(!Says(Child, "Sanitizer"), "a sanitizer spoke in the busy child", Child);
}

// The fake viewer: what it was given and what the folder holds, on one line of standard error.
// The trace must hold the frozen pass, which only a watch that traced from start-up has.
constexpr const char* kFakeViewer = R"sh(#!/bin/sh
PATH=/usr/bin:/bin
d=$1
[ -f "$d/diagnosis.json" ] && grep -q '"program": "explained consumer"' "$d/diagnosis.json" &&
  grep -q '"stuck_waits"' "$d/diagnosis.json" && dx=yes || dx=no
[ -f "$d/trace.json" ] && grep -q '"pass 1 (batch of 2)"' "$d/trace.json" && tx=yes || tx=no
echo "fake viewer: started as $0, given $d, holding $(cd "$d" && ls | tr '\n' ' ')(diagnosis: $dx, trace: $tx)" >&2
)sh";

bool MakeFakeViewer(const std::string& Folder) {
  ::mkdir(Folder.c_str(), 0700);
  const std::string Path = Folder + "/safesync-explain";
  std::ofstream(Path) << kFakeViewer;
  return ::chmod(Path.c_str(), 0700) == 0;
}

// Runs the explained child with PATH=Folder only, until it has said each of Done.
TChild RunExplained(const std::string& Dir, const std::string& Folder,
                    const std::vector<const char*>& Done) {
  const std::string Tmp = Dir + "/tmp";
  ::mkdir(Tmp.c_str(), 0700);
  const auto Stepping = [&Done](const TChild& C) {
    for (const char* Text : Done)
      if (!Says(C, Text)) return true;
    return false;
  };
  return Run({"--explain"}, Stepping, true, EnvironmentWith({"PATH=" + Folder, "TMPDIR=" + Tmp}));
}

void CheckExplainedWithAViewer(const std::string& Dir) {
  const std::string Viewer = Dir + "/viewer";
  if (!MakeFakeViewer(Viewer)) {
    ++Failures;
    std::fprintf(stderr, "watch_consumer: cannot make the fake viewer in %s\n", Viewer.c_str());
    return;
  }
  const TChild Child = RunExplained(Dir, Viewer, {"(diagnosis: ", "callback: the report came"});
  const std::string Started = "fake viewer: started as " + Viewer + "/safesync-explain, given " +
                              Dir + "/tmp/safesync-explain.";
  Expect(Says(Child, Started.c_str()), "the viewer was not started with a freeze folder", Child);
  Expect(Says(Child, "holding diagnosis.json made-by trace.json (diagnosis: yes, trace: yes)"),
         "the freeze folder did not hold the diagnosis and the trace", Child);
  Expect(Says(Child, "callback: the report came"), "no report to the callback", Child);
  Expect(!Says(Child, "Sanitizer"), "a sanitizer spoke in the explained child", Child);
}

void CheckExplainedWithoutAViewer(const std::string& Dir) {
  const std::string Empty = Dir + "/no-viewer";
  ::mkdir(Empty.c_str(), 0700);
  const TChild Child = RunExplained(Dir, Empty, {"callback: the report came"});
  const char* Line =
      "explained consumer: cannot show the explanation window: no safesync-explain next to this "
      "program or on PATH\n";
  Expect(Says(Child, Line), "no one line that the viewer is missing", Child);
  Expect(Says(Child, "FROZEN: ") && Says(Child, "callback: the report came"),
         "the watch did not go on to its diagnosis and callback without a viewer", Child);
  Expect(WIFSIGNALED(Child.Status) && WTERMSIG(Child.Status) == SIGKILL,
         "the child without a viewer ended by itself instead of staying frozen until killed",
         Child);
  Expect(!Says(Child, "Sanitizer"), "a sanitizer spoke in the explained child", Child);
}

}  // namespace

int main(int Argc, char** Argv) {
  const std::vector<std::string> Args(Argv + 1, Argv + Argc);
  if (Args.size() == 2 && Args[0] == "--freeze") return Freeze(Args[1]);
  if (Args.size() == 1 && Args[0] == "--busy") return Busy();
  if (Args.size() == 1 && Args[0] == "--explain") return FreezeExplained();
  if (Args.size() != 1 || Args[0].starts_with("-")) {
    std::fprintf(stderr, "usage: watch_consumer DIR\n");
    return 2;
  }
  ::mkdir(Args[0].c_str(), 0700);  // where the frozen child leaves its trace; may exist
  CheckFreeze(Args[0]);
  CheckBusy();
  CheckExplainedWithAViewer(Args[0]);
  CheckExplainedWithoutAViewer(Args[0]);
  return Failures == 0 ? 0 : 1;
}
