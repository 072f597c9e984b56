/*
 * Starts the tested program on a private X display and drives its window from outside with clicks,
 * pings and close requests. RunE2e builds the context and calls the scenario body, which creates
 * TDemo objects from it. A TDemo is ready once its window answers a ping and its idle thread count
 * is taken; after a click, Watch compares live counts with that baseline to tell ended pairs from
 * a freeze. Failures travel as exceptions up to RunE2e, which turns them into an exit status.
 */
#include "Demo.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>

namespace e2e {

const TLayout& DemoLayout() {
  static const TLayout Layout{kClientWidth,
                              kClientHeight,
                              {{"TThread (Deadlocks)", kDeadlockButton},
                               {"TSafeSyncThread (No Deadlock)", kNoDeadlockButton}}};
  return Layout;
}

TChildOptions QtOnX(const std::string& Display, const std::string& RuntimeDir) {
  TChildOptions Options;
  Options.SetEnvironment = {
      {"DISPLAY", Display}, {"QT_QPA_PLATFORM", "xcb"}, {"XDG_RUNTIME_DIR", RuntimeDir}};
  Options.UnsetEnvironment = {
      "WAYLAND_DISPLAY", "QT_QPA_PLATFORMTHEME",    "QT_STYLE_OVERRIDE",
      "QT_SCALE_FACTOR", "QT_SCREEN_SCALE_FACTORS", "QT_ENABLE_HIGHDPI_SCALING",
      "QT_FONT_DPI"};
  return Options;
}

namespace {

std::vector<std::string> DemoArgv(const std::string& Exe, std::vector<std::string> Args) {
  Args.insert(Args.begin(), Exe);
  return Args;
}

TChildOptions DemoOptions(const TContext& Context, const TLog* Log) {
  TChildOptions Options = QtOnX(Context.Display->Name(), Context.RuntimeDir);
  Options.OutputDescriptor = Log != nullptr ? Log->Fd() : STDOUT_FILENO;
  return Options;
}

TChildOptions PipedOptions(const TContext& Context) {
  TChildOptions Options = QtOnX(Context.Display->Name(), Context.RuntimeDir);
  Options.MergeStderr = true;
  return Options;
}

}  // namespace

TDemo::TDemo(TContext& Context, const TLog* Log, const std::vector<std::string>& Args)
    : TDemo(Context, DemoOptions(Context, Log), Args) {}

TDemo::TDemo(TContext& Context, TPiped, const std::vector<std::string>& Args)
    : TDemo(Context, PipedOptions(Context), Args) {}

// The child starts while the members are initialised, before the wait in the body. If that wait
// throws, the members already built are destroyed, and the child goes with them.
TDemo::TDemo(TContext& Context, const TChildOptions& Options, const std::vector<std::string>& Args)
    : FDisplay(*Context.Display), FProcess(DemoArgv(Context.Exe, Args), Options) {
  AwaitAnsweringWindow();
}

void TDemo::AwaitAnsweringWindow() {
  const auto Until = Clock::now() + kStartDeadline;
  std::optional<xcb_window_t> Found;
  while (!(Found = FDisplay.FindWindow(FProcess.Pid(), kCaption))) {
    // Checked on each turn, so a program that dies at start is reported with its output instead of
    // after the 60 s deadline. The 50 ms cap on the wait below limits how late that is noticed.
    if (!FProcess.Running()) {
      Fail("deadlock-demo ended before it showed its window" +
           (FProcess.Output().empty() ? "" : "; it said:\n" + FProcess.Output()));
    }
    if (Clock::now() >= Until) Fail("no window captioned \"Deadlock Demo\" appeared");
    FDisplay.WaitForEvents(std::min(Until, Clock::now() + 50ms));  // a map wakes us up
  }
  FWindow = *Found;
  if (!FDisplay.Answers(FWindow, kAnswerDeadline)) Fail("the new window does not answer a ping");
  // Counted after the answer and before any click, so threads the program has started for itself
  // by then belong to the baseline and Watch does not take them for workers.
  FIdleThreads = ThreadCount(FProcess.Pid());
}

void TDemo::Click(const TRect& Button) {
  FDisplay.Click(FWindow, Button.CentreX(), Button.CentreY());
}

void TDemo::ExpectCloseEndsIt() {
  RequestClose();
  const auto Status = FProcess.WaitForExit(kExitDeadline);
  if (!Status) Fail("a close request did not end deadlock-demo");
  if (!WIFEXITED(*Status) || WEXITSTATUS(*Status) != 0) {
    Fail("deadlock-demo did not end cleanly on a close request: " + DescribeStatus(*Status));
  }
}

TOutcome Watch(TWindowManager& X, TDemo& Demo, bool& ThreadsSeen) {
  const int Idle = Demo.IdleThreads();
  const auto Start = Clock::now();
  // A freeze needs both the ping and the last change of the thread count to be 5 s old, with
  // threads above idle. For example, a ping sent at 1 s and unanswered, with the last change at 3
  // s, gives Frozen at about 8 s. No new ping goes out while one is unanswered, so Sent keeps its
  // age.
  int Last = Demo.Threads();
  auto LastChange = Clock::now();
  uint32_t Token = X.Ping(Demo.Window());
  auto Sent = Clock::now();
  int Answers = 0;       // pings answered since the click
  bool Counted = false;  // the answer to `Token` is in `Answers`
  for (;;) {
    const int Now = Demo.Threads();
    if (Now != Last) {
      Last = Now;
      LastChange = Clock::now();
    }
    ThreadsSeen |= Now > Idle;
    if (X.Answered(Token)) {
      // The second answer comes from a later turn of the loop than the first, which came after the
      // click had arrived: by then the click has been handled and its pairs started. If they have
      // all gone again, none is left to freeze the window.
      if (!Counted) {
        // Without the flag, the 2 ms loop would count the same answer again on each turn until the
        // next ping, and reach two answers without a second turn of the demo's event loop.
        ++Answers;
        Counted = true;
      }
      if (Answers >= 2 && Now <= Idle) return TOutcome::PairsEnded;
      if (Clock::now() - Sent >= 20ms) {  // the next ping, at a pace that leaves the demo alone
        Token = X.Ping(Demo.Window());
        Sent = Clock::now();
        Counted = false;
      }
    } else if (Clock::now() - Sent >= kFrozenAfter && Clock::now() - LastChange >= kFrozenAfter &&
               Now > Idle) {
      return TOutcome::Frozen;
    }
    // Bounds the cases that fit neither outcome, such as a count that keeps changing, or an
    // unanswered ping with the count back at idle.
    if (Clock::now() - Start > kPairsDeadline) {
      Fail("after a click the pairs neither ended nor froze the window (" + std::to_string(Now) +
           " threads)");
    }
    if (!Demo.Process().Running()) Fail("deadlock-demo ended after a click");
    X.WaitForEvents(Clock::now() + 2ms);
  }
}

std::optional<int> FreshWindowsUntilFrozen(TContext& Context, int MaxTries,
                                           std::optional<TDemo>& Frozen, int& ThreadsSeenIn,
                                           const TLog* Log) {
  for (int Try = 1; Try <= MaxTries; ++Try) {
    Frozen.reset();
    TDemo& Demo = Frozen.emplace(Context, Log);
    Demo.Click(kDeadlockButton);
    bool ThreadsSeen = false;
    const TOutcome Outcome = Watch(*Context.Display, Demo, ThreadsSeen);
    // Adds one per window in which workers were seen. The total is not reset here, so the caller
    // must give it a start value.
    ThreadsSeenIn += ThreadsSeen;
    if (Outcome == TOutcome::Frozen) return Try;
    Demo.ExpectCloseEndsIt();  // it did not freeze, so it closes as any responsive window does
  }
  Frozen.reset();
  return std::nullopt;
}

namespace {

// Nothing if every tool is there; otherwise the exit status the test ends with.
std::optional<int> MissingTool(const std::vector<std::string>& Tools) {
  for (const std::string& Tool : Tools) {
    if (!FindProgram(Tool).empty()) continue;
    // The first missing tool settles the result, and a CI variable set to an empty string counts
    // as not set.
    if (const char* Ci = std::getenv("CI"); Ci != nullptr && *Ci != '\0') {
      std::fprintf(stderr, "FAIL: %s is not installed (scripts/install-deps.sh installs it)\n",
                   Tool.c_str());
      return 1;
    }
    std::printf("SKIPPED: %s is not installed (scripts/install-deps.sh installs it)\n",
                Tool.c_str());
    return kSkipped;
  }
  return std::nullopt;
}

}  // namespace

int RunE2e(const TE2eSetup& Setup, const std::function<int(TContext&)>& Body) {
  std::vector<std::string> Tools = Setup.Tools;
  if (Setup.OnX) Tools.insert(Tools.begin(), "Xvfb");
  if (const auto Status = MissingTool(Tools)) return *Status;
  try {
    TContext Context{Setup.Exe, Setup.Artifacts, {}, nullptr};
    if (::access(Context.Exe.c_str(), X_OK) != 0) Fail("no program at " + Context.Exe);
    ::mkdir(Context.Artifacts.c_str(), 0755);
    char RuntimeDir[] = "/tmp/window_e2e.XXXXXX";  // Qt wants a private runtime directory
    if (::mkdtemp(RuntimeDir) == nullptr) Fail("mkdtemp failed");
    Context.RuntimeDir = RuntimeDir;
    // Locals go in reverse order: the display connection first, then the Xvfb object, and this
    // directory last. That holds on a throw too, since unwinding ends before the handler below
    // runs.
    struct TRemove {
      std::string Dir;
      ~TRemove() { ::rmdir(Dir.c_str()); }
    } RemoveRuntimeDir{RuntimeDir};
    // Display is still null on this path, so a body run without X must not create a TDemo, whose
    // constructor dereferences it.
    if (!Setup.OnX) return Body(Context);
    const TXvfb Server(Context.Artifacts + "/xvfb-" + Setup.Scenario + ".log");
    TWindowManager Display(Server.Display());
    Context.Display = &Display;
    return Body(Context);
  } catch (const std::exception& Error) {
    std::fflush(stdout);
    std::fprintf(stderr, "FAIL: %s\n", Error.what());
    return 1;
  }
}

}  // namespace e2e
