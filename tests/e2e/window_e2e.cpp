// window_e2e: the built deadlock-demo under a private X server, driven and watched from outside the
// way a person would, and, where needed, the way a window manager would. The X server, the
// window-manager stand-in, the clicks (through XTest) and the pixel checks are in support/; this
// file holds the scenarios.
//
//   window_e2e DEMO ARTIFACT_DIR layout
//       The window: its caption, its client size, both buttons where the layout puts them (read
//       from a screenshot kept as ARTIFACT_DIR/window.png), the protocols it takes part in and its
//       icon. Then a close request ends it at once.
//   window_e2e DEMO ARTIFACT_DIR safe
//       Five clicks on "TSafeSyncThread (No Deadlock)": every pair ends, the window still answers,
//       and a close request ends it at once.
//   window_e2e DEMO ARTIFACT_DIR freeze MAX_TRIES
//       One click on "TThread (Deadlocks)" in a fresh window, again in a new window until one
//       freezes (at most MAX_TRIES windows). The frozen window no longer answers, and a close
//       request leaves it running.
//   window_e2e DEMO ARTIFACT_DIR explain MAX_TRIES
//       As freeze, with the program started as `deadlock-demo --explain --trace FILE`: once a
//       window has frozen, its standard error names the held request and FILE is a Chrome trace
//       holding it.
//   window_e2e DEMO ARTIFACT_DIR killed MAX_TRIES
//       A window killed the way xkill or a window manager's force quit does (XKillClient: the
//       server drops the program's connection) ends the program, with status 1 and one line
//       on standard error: first a responsive window, then a frozen one (fresh windows as in
//       `freeze`), whose main thread never sees the connection go.
//   window_e2e DEMO ARTIFACT_DIR tight-memory [FROM_KB TO_KB STEP_KB]
//       A safe click in fresh windows, each with its address space limited, once the window is
//       painted, to what it maps plus 0 to 128 KB in steps of 16 (or the sweep given). Each
//       click either fits (no error, every pair ends) or runs out of room, and then the error
//       goes to standard error and the error box shows (or the program says on standard error
//       that it cannot); either way the program lives on and its window answers. At least three
//       clicks of the sweep must run out of room.
//   window_e2e DEMO ARTIFACT_DIR wayland
//       No X server: the window on a headless Weston, through Qt's Wayland platform. It makes its
//       top-level surface with its caption, gives it a buffer and runs on; when the compositor
//       goes, the program ends. Needs weston instead of the X tools.
//   window_e2e DEMO ARTIFACT_DIR count-tries FREEZES MAX_TRIES
//       Not a test: how many fresh windows each of FREEZES freezes took, to choose MAX_TRIES.
//
// "Answers" is what a window manager checks (see support/WindowManager.h): a _NET_WM_PING comes
// back only from a main thread that runs its loop.
//
// Exit status: 0 passed, 1 failed, 77 skipped (no Xvfb or X tools, and CI is not set).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QImage>
#include <QString>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/Demo.h"

using namespace e2e;

namespace {

constexpr auto kStillFrozen = 3s;  // how long a frozen window is watched after a close request

int Layout(TContext& Context) {
  TWindowManager& X = *Context.Display;
  TDemo Demo(Context);

  const auto [Width, Height] = X.Size(Demo.Window());
  if (Width != kClientWidth || Height != kClientHeight) {
    Fail("the client area is " + std::to_string(Width) + "x" + std::to_string(Height) +
         ", not 643x341");
  }
  // The ping that the other scenarios rely on, and the close request, are only meaningful for a
  // window that takes part in those protocols.
  const auto Protocols = X.Cardinals(Demo.Window(), X.Atom("WM_PROTOCOLS"));
  for (const char* Protocol : {"WM_DELETE_WINDOW", "_NET_WM_PING"}) {
    if (std::find(Protocols.begin(), Protocols.end(), X.Atom(Protocol)) == Protocols.end()) {
      Fail(std::string("the window's WM_PROTOCOLS lacks ") + Protocol);
    }
  }
  // The icon that a taskbar shows, at the sizes taskbars use, and not blank: xprop draws each icon
  // in characters, a transparent pixel as a space.
  const std::string Icon = RunTool(
      {"xprop", "-display", X.Name(), "-id", Demo.WindowId(), "_NET_WM_ICON"}, {{"LC_ALL", "C"}});
  for (int Size : {16, 32, 48}) {
    const std::string Entry = "Icon (" + std::to_string(Size) + " x " + std::to_string(Size) + "):";
    const std::size_t At = Icon.find(Entry);
    const std::string Art =
        At == std::string::npos
            ? std::string()
            : Icon.substr(At + Entry.size(), Icon.find("Icon (", At + 1) - At - Entry.size());
    if (Art.find_first_not_of(" \t\n") == std::string::npos) {
      Fail("the window's _NET_WM_ICON has no " + std::to_string(Size) + "x" + std::to_string(Size) +
           " icon; xprop says: " + Icon.substr(0, 300));
    }
  }

  // The first paint may land after the window is mapped: take screenshots until one shows the
  // layout or the deadline passes, and keep the last one.
  const std::string Path = Context.Artifacts + "/window.png";
  std::string Mismatch;
  const auto Until = Clock::now() + kPaintDeadline;
  for (;;) {
    RunTool({"import", "-display", X.Name(), "-window", Demo.WindowId(), Path});
    Mismatch = LayoutMismatch(QImage(QString::fromStdString(Path)), DemoLayout());
    if (Mismatch.empty() || Clock::now() >= Until) break;
    ::usleep(100000);
  }
  std::printf("screenshot: %s\n", Path.c_str());
  if (!Mismatch.empty()) Fail("the screenshot does not show the layout: " + Mismatch);

  Demo.ExpectCloseEndsIt();
  std::printf("layout, protocols and icon as expected; a close request ended the program\n");
  return 0;
}

// --- Clicks -----------------------------------------------------------------------------------

int Safe(TContext& Context) {
  TWindowManager& X = *Context.Display;
  TDemo Demo(Context);
  const int Idle = Demo.IdleThreads();

  // Five clicks 150 ms apart, as a quick hand makes them, watching the worker threads come and go
  // meanwhile: seeing them shows the clicks landed.
  int Peak = Idle;
  for (int Click = 0; Click < 5; ++Click) {
    Demo.Click(kNoDeadlockButton);
    for (const auto Next = Clock::now() + 150ms; Clock::now() < Next;) {
      Peak = std::max(Peak, Demo.Threads());
      ::usleep(500);
    }
  }

  // Two answered pings in a row: the second comes back only after the loop has run again, by which
  // time every click that came before the first has been handled.
  for (int I = 0; I < 2; ++I) {
    const uint32_t Token = X.Ping(Demo.Window());
    const auto Until = Clock::now() + kAnswerDeadline;
    while (!X.Answered(Token) && Clock::now() < Until) {
      Peak = std::max(Peak, Demo.Threads());
      X.WaitForEvents(std::min(Until, Clock::now() + 1ms));
    }
    if (!X.Answered(Token)) Fail("the window stopped answering during the safe clicks");
  }
  const auto Until = Clock::now() + kPairsDeadline;
  int Now = Demo.Threads();
  while (Now > Idle && Clock::now() < Until) {
    Peak = std::max(Peak, Now);
    ::usleep(1000);
    Now = Demo.Threads();
  }
  if (Peak <= Idle) Fail("no worker thread was seen: the clicks did not reach the button");
  if (Now > Idle) Fail(std::to_string(Now - Idle) + " worker threads never ended");
  if (!X.Answers(Demo.Window(), kAnswerDeadline)) Fail("the window no longer answers");
  std::printf("five safe clicks: up to %d worker threads at once, all ended, the window answers\n",
              Peak - Idle);
  Demo.ExpectCloseEndsIt();
  std::printf("a close request ended the program\n");
  return 0;
}

int Freeze(TContext& Context, int MaxTries) {
  TWindowManager& X = *Context.Display;
  std::optional<TDemo> Demo;
  int ThreadsSeenIn = 0;
  const auto Start = Clock::now();
  const auto Tries = FreshWindowsUntilFrozen(Context, MaxTries, Demo, ThreadsSeenIn);
  if (!Tries) {
    Fail("no window froze in " + std::to_string(MaxTries) + " tries (worker threads seen in " +
         std::to_string(ThreadsSeenIn) + " of them)");
  }
  std::printf("window %d froze (%.1f s): no answer to a ping for %.0f s, %d worker threads stuck\n",
              *Tries, Seconds(Clock::now() - Start), Seconds(kFrozenAfter),
              Demo->Threads() - Demo->IdleThreads());

  // Frozen for good: a close request changes nothing, and it still does not answer.
  Demo->RequestClose();
  if (Demo->Process().WaitForExit(kStillFrozen)) {
    Fail("the frozen window ended on a close request: it was not frozen");
  }
  if (X.Answers(Demo->Window(), 1s)) Fail("the frozen window answered again");
  std::printf("a close request left it running, still not answering\n");
  return 0;
}

// --- A killed window ---------------------------------------------------------------------

constexpr const char* kConnectionGone = "deadlock-demo: the connection to the display is gone";

// BLOCKS: kills the window as xkill does and checks that the program ends, with status 1.
void ExpectWindowKillEndsIt(TWindowManager& X, TDemo& Demo, const char* What) {
  X.KillClient(Demo.Window());
  const auto Status = Demo.Process().WaitForExit(kExitDeadline);
  if (!Status) {
    Fail(std::string("the program lived on after its ") + What + " window was killed, with " +
         std::to_string(Demo.Threads()) + " threads");
  }
  if (!WIFEXITED(*Status) || WEXITSTATUS(*Status) != 1) {
    Fail(std::string("killing the ") + What + " window ended the program with " +
         DescribeStatus(*Status) + ", not exit status 1");
  }
}

int Killed(TContext& Context, int MaxTries) {
  TWindowManager& X = *Context.Display;
  {
    TDemo Demo(Context);
    ExpectWindowKillEndsIt(X, Demo, "responsive");
    std::printf("a responsive window, killed: the program ended with status 1\n");
  }
  const TLog Log(Context.Artifacts + "/killed-frozen.log");
  std::optional<TDemo> Demo;
  int ThreadsSeenIn = 0;
  const auto Tries = FreshWindowsUntilFrozen(Context, MaxTries, Demo, ThreadsSeenIn, &Log);
  if (!Tries) Fail("no window froze in " + std::to_string(MaxTries) + " tries");
  const auto Start = Clock::now();
  ExpectWindowKillEndsIt(X, *Demo, "frozen");
  const std::string Output = Log.Text();
  if (Output.find(kConnectionGone) == std::string::npos) {
    Fail("the frozen program ended without saying why; it wrote: " + Output);
  }
  std::printf("window %d froze; killed, the program ended %.2f s later with status 1: %s\n", *Tries,
              Seconds(Clock::now() - Start), kConnectionGone);
  return 0;
}

// --- Out of address space -------------------------------------------------------------------

constexpr const char* kErrorLine = "deadlock-demo: ";  // then the error's message
constexpr const char* kBoxCaption = "deadlock-demo";   // the application's name
constexpr const char* kNoBox = "deadlock-demo: cannot show the error box: ";

enum class TTightOutcome { BoxShown, NoBoxSaidWhy, ClickFitted };

// The click ran out of room and the box shows (or the program says why it cannot): the error
// must be on standard error ahead of anything about the box, and the program and its window stay.
TTightOutcome ExpectErrorHandled(TWindowManager& X, TDemo& Demo, const TLog& Log, bool Box,
                                 const std::string& Where) {
  // Most often a thread's stack does not fit; sometimes a thread object does not (std::bad_alloc).
  // Appended, not "\n" + a temporary string: GCC 12 at -O3 warns falsely (-Wrestrict) on that.
  const std::string Output = std::string("\n").append(Log.Text());
  const std::size_t First = Output.find(std::string("\n") + kErrorLine);
  if (First == std::string::npos || Output.compare(First + 1, std::strlen(kNoBox), kNoBox) == 0) {
    Fail("the error is not on standard error" + Where + ": " + Output);
  }
  if (!X.Answers(Demo.Window(), kAnswerDeadline)) Fail("the window no longer answers" + Where);
  if (!Demo.Process().Running()) Fail("the program ended after its error" + Where);
  return Box ? TTightOutcome::BoxShown : TTightOutcome::NoBoxSaidWhy;
}

// A fresh window, painted, whose address space is then limited to what it maps plus `SpareKb`,
// clicked once on the safe button. Either the click fits (no error, every pair ends) or it runs
// out of room and the error must go out; either way the program lives on and its window answers.
TTightOutcome ClickWithTightMemory(TContext& Context, long long SpareKb) {
  TWindowManager& X = *Context.Display;
  const TLog Log(Context.Artifacts + "/tight-memory.log");
  TDemo Demo(Context, &Log);
  const pid_t Pid = Demo.Process().Pid();
  const std::string Where = " (" + std::to_string(SpareKb) + " KB spare)";
  auto ExpectRunning = [&] {
    if (Demo.Process().Running()) return;
    Fail("the program ended" + Where + ": " + DescribeStatus(*Demo.Process().WaitForExit(0s)) +
         "; it wrote: " + Log.Text());
  };
  // The window answers before its first paint, which loads fonts and grows the heap: limited
  // before that, the program dies in Qt's start-up, with no click made. Then the button is
  // pressed and let go outside it, which is no click: Qt paints it hovered, pressed and let go,
  // and keeps what that needs (its glyph cache), so that painting the click later takes no new
  // room; with none at all it died in QRasterPaintEngine painting the released button.
  X.MovePointer(Demo.Window(), kNoDeadlockButton.CentreX(), kNoDeadlockButton.CentreY());
  X.PressButton();
  X.MovePointer(Demo.Window(), kClientWidth - 20, kClientHeight - 20);
  X.ReleaseButton();
  for (int I = 0; I < 2; ++I) {  // the second answer: the press and the release were handled
    if (!X.Answers(Demo.Window(), kAnswerDeadline)) Fail("the window does not answer" + Where);
  }
  const auto PaintUntil = Clock::now() + kPaintDeadline;
  for (std::string Mismatch;
       !(Mismatch = LayoutMismatch(X.Grab(Demo.Window()), DemoLayout())).empty();) {
    if (Clock::now() >= PaintUntil) Fail("the window never showed its layout: " + Mismatch);
    X.WaitForEvents(Clock::now() + 10ms);
  }
  const rlimit Limit{static_cast<rlim_t>(VirtualSize(Pid) + SpareKb * 1024), RLIM_INFINITY};
  if (::prlimit(Pid, RLIMIT_AS, &Limit, nullptr) != 0) {
    Fail("cannot limit the program's address space: " + std::string(std::strerror(errno)));
  }
  try {
    Demo.Click(kNoDeadlockButton);
  } catch (const std::exception&) {
    ExpectRunning();  // a click that fails on a window that is gone says too little
    throw;
  }
  // Pings one after another from the click on: the second answer comes from a later turn of the
  // loop than the first, so by then the click has been handled and any error it met is written.
  int Answers = 0;
  uint32_t Token = X.Ping(Demo.Window());
  auto Sent = Clock::now();
  const auto Until = Clock::now() + kPairsDeadline;
  for (;;) {
    ExpectRunning();
    if (X.Answered(Token)) {
      ++Answers;
      Token = X.Ping(Demo.Window());
      Sent = Clock::now();
    } else if (Clock::now() - Sent > kAnswerDeadline) {
      Fail("the window stopped answering" + Where + "; it wrote: " + Log.Text());
    }
    const bool Box = X.FindWindow(Pid, kBoxCaption).has_value();
    if (Box || Log.Has(kNoBox)) return ExpectErrorHandled(X, Demo, Log, Box, Where);
    if (Answers >= 2 && Demo.Threads() == Demo.IdleThreads() && !Log.Has(kErrorLine)) {
      return TTightOutcome::ClickFitted;
    }
    if (Clock::now() >= Until) {
      Fail("after the click" + Where + " no error box, no word why, and " +
           std::to_string(Demo.Threads() - Demo.IdleThreads()) +
           " worker threads left; it wrote: " + Log.Text());
    }
    X.WaitForEvents(Clock::now() + 20ms);
  }
}

// The spare address space, in KB, from `From` to `To` in steps of `Step`. By default it starts
// with nothing spare at all (once the button was pressed and let go, painting the click needs no
// new room) and stays below two of the demo's thread stacks (64 KiB each), so the click runs out
// of room before any worker runs and the error box is built with the address space as good as
// gone: without the room the program keeps for its box, Qt died building it (SIGSEGV) at every
// step from 0 to 320 KB. Higher up, workers run while the room is gone: another matter.
struct TSweep {
  long long From = 0, To = 128, Step = 16;
};
constexpr int kMinErrors = 3;  // a sweep that never runs out of room tests nothing

int TightMemory(TContext& Context, const TSweep& Sweep) {
  {
    TDemo Probe(Context);
    const long long Mapped = VirtualSize(Probe.Process().Pid());
    if (Mapped > (64ll << 30)) {
      std::printf(
          "SKIPPED: the program maps %lld GB (a sanitizer's shadow memory): no "
          "address-space limit can leave it a few MB\n",
          Mapped >> 30);
      return kSkipped;
    }
    Probe.ExpectCloseEndsIt();
  }
  const char* Said[] = {"the error on standard error, the box shown, the window answers",
                        "the error on standard error, no box (it says why), the window answers",
                        "the click fitted: no error, every pair ended, the window answers"};
  int Errors = 0, Fitted = 0;
  for (long long SpareKb = Sweep.From; SpareKb <= Sweep.To; SpareKb += Sweep.Step) {
    const TTightOutcome Outcome = ClickWithTightMemory(Context, SpareKb);
    (Outcome == TTightOutcome::ClickFitted ? Fitted : Errors) += 1;
    std::printf("%5lld KB spare: %s\n", SpareKb, Said[static_cast<int>(Outcome)]);
    std::fflush(stdout);
  }
  if (Errors < kMinErrors) {
    Fail("the sweep never ran out of room: " + std::to_string(Errors) + " errors, " +
         std::to_string(Fitted) + " clicks that fitted; it needs less spare address space");
  }
  std::printf("%d clicks ran out of room, %d fitted\n", Errors, Fitted);
  return 0;
}

// --- Wayland --------------------------------------------------------------------------------

// BLOCKS until `Path` exists or the deadline passes.
bool AppearsBy(const std::string& Path, Clock::time_point Until) {
  while (::access(Path.c_str(), F_OK) != 0) {
    if (Clock::now() >= Until) return false;
    ::usleep(20000);
  }
  return true;
}

int Wayland(const std::string& Exe, const std::string& Artifacts, const std::string& RuntimeDir) {
  // A compositor of our own on a socket of our own, in the private runtime directory.
  const std::string Socket = "window-e2e-" + std::to_string(::getpid());
  const TLog CompositorLog(Artifacts + "/weston.log");
  TChildOptions CompositorOptions = ProgramOnPath("weston");
  CompositorOptions.OutputDescriptor = CompositorLog.Fd();
  CompositorOptions.SetEnvironment = {{"XDG_RUNTIME_DIR", RuntimeDir}};
  CompositorOptions.UnsetEnvironment = {"DISPLAY", "WAYLAND_DISPLAY"};
  TChildProcess Compositor(
      {"weston", "--backend=headless-backend.so", "--socket=" + Socket, "--idle-time=0"},
      CompositorOptions);
  if (!AppearsBy(RuntimeDir + "/" + Socket, Clock::now() + kStartDeadline)) {
    Fail("weston did not start; see " + CompositorLog.Path());
  }

  // The client side of the protocol, as the Wayland library logs it, shows what the window did.
  const TLog Log(Artifacts + "/wayland.log");
  TChildOptions Options;
  Options.OutputDescriptor = Log.Fd();
  Options.SetEnvironment = {{"XDG_RUNTIME_DIR", RuntimeDir},
                            {"WAYLAND_DISPLAY", Socket},
                            {"QT_QPA_PLATFORM", "wayland"},
                            {"WAYLAND_DEBUG", "client"}};
  Options.UnsetEnvironment = {"DISPLAY", "QT_QPA_PLATFORMTHEME", "QT_STYLE_OVERRIDE",
                              "QT_SCALE_FACTOR"};
  TChildProcess Demo({Exe}, Options);
  const std::string Title = std::string(".set_title(\"") + kCaption + "\")";
  const auto Until = Clock::now() + kStartDeadline;
  while (!(Log.Has(Title) && Log.Has(".attach("))) {
    if (!Demo.Running()) {
      Fail("deadlock-demo ended on Wayland: " + DescribeStatus(*Demo.WaitForExit(0s)) + "; see " +
           Log.Path());
    }
    if (Clock::now() >= Until) Fail("no top-level surface with a buffer; see " + Log.Path());
    ::usleep(20000);
  }
  if (Demo.WaitForExit(1s)) Fail("deadlock-demo ended after it showed its window on Wayland");
  std::printf("on Wayland: a top-level surface captioned \"%s\" with a buffer, still running\n",
              kCaption);

  Stop(Compositor, 5s);
  if (!Demo.WaitForExit(kExitDeadline)) Fail("deadlock-demo lived on after the compositor went");
  std::printf("the compositor went, and so did the program\n");
  return 0;
}

int CountTries(TContext& Context, int Freezes, int MaxTries) {
  std::vector<int> Counts;
  for (int I = 0; I < Freezes; ++I) {
    std::optional<TDemo> Demo;
    int ThreadsSeenIn = 0;
    const auto Tries = FreshWindowsUntilFrozen(Context, MaxTries, Demo, ThreadsSeenIn);
    Counts.push_back(Tries.value_or(MaxTries + 1));
    std::printf("freeze %d: %s\n", I + 1,
                Tries ? ("window " + std::to_string(*Tries)).c_str() : "none within the bound");
    std::fflush(stdout);
  }
  std::sort(Counts.begin(), Counts.end());
  double Sum = 0;
  for (int C : Counts) Sum += C;
  std::printf("windows per freeze: min %d, median %d, max %d, mean %.2f (%d freezes)\n",
              Counts.front(), Counts[Counts.size() / 2], Counts.back(), Sum / Freezes, Freezes);
  return 0;
}

// --- A frozen window that explains itself -----------------------------------------------------

// What is wrong with the trace a frozen `deadlock-demo --trace` left; empty if nothing is.
std::string TraceMismatch(const std::string& Path) {
  const nlohmann::json Trace = nlohmann::json::parse(ReadFile(Path), nullptr, false);
  if (!Trace.is_object() || !Trace.contains("traceEvents")) return "it is not a Chrome trace";
  bool Held = false, Diagnosis = false, Main = false;
  for (const nlohmann::json& E : Trace["traceEvents"]) {
    const nlohmann::json Args = E.value("args", nlohmann::json::object());
    Held |= Args.value("held", false) && Args.value("awaited_by_stuck_wait", false);
    Diagnosis |= E.value("name", "") == "FROZEN" && E.value("s", "") == "g";
    Main |= E.value("name", "") == "thread_name" && Args.value("name", "") == "main";
  }
  if (!Main) return "no track named main";
  if (!Held) return "no held request marked as the one the stuck WaitFor needs";
  if (!Diagnosis) return "no diagnosis instant";
  return {};
}

// Fresh windows started with --explain and --trace, one plain click each, until one freezes;
// then its standard error must name the held request, and its trace file must hold it.
int Explain(TContext& Context, int MaxTries) {
  for (const char* Wrong : {"--bogus", "--trace"}) {
    TChildProcess Demo({Context.Exe, Wrong});
    const auto Status = Demo.WaitForExit(kExitDeadline);
    if (!Status || !WIFEXITED(*Status) || WEXITSTATUS(*Status) != 2) {
      Fail(std::string("deadlock-demo ") + Wrong + " did not exit with status 2");
    }
  }
  {
    // A trace that fails as it is written when the window closes: status 1, and the reason.
    const TLog Errors(Context.Artifacts + "/explain-full-disk.txt");
    TDemo Full(Context, &Errors, std::vector<std::string>{"--trace", "/dev/full"});
    Full.RequestClose();
    const auto Status = Full.Process().WaitForExit(kExitDeadline);
    if (!Status || !WIFEXITED(*Status) || WEXITSTATUS(*Status) != 1) {
      Fail("deadlock-demo --trace /dev/full did not exit with status 1 when closed");
    }
    if (Errors.Text().find("deadlock-demo: cannot write the trace to /dev/full: ") ==
        std::string::npos) {
      Fail("deadlock-demo --trace /dev/full did not say why: " + Errors.Text().substr(0, 500));
    }
  }
  const std::string Trace = Context.Artifacts + "/explain-trace.json";
  for (int Try = 1; Try <= MaxTries; ++Try) {
    ::unlink(Trace.c_str());
    const TLog Errors(Context.Artifacts + "/explain-stderr.txt");
    std::optional<TDemo> Demo;
    Demo.emplace(Context, &Errors, std::vector<std::string>{"--explain", "--trace", Trace});
    Demo->Click(kDeadlockButton);
    bool ThreadsSeen = false;
    if (Watch(*Context.Display, *Demo, ThreadsSeen) != TOutcome::Frozen) {
      Demo->ExpectCloseEndsIt();
      continue;
    }
    // The watchdog gives its verdict after 3 s away from the loop; leave it time on a slow build.
    std::string Said;
    const auto Until = Clock::now() + kAnswerDeadline;
    while ((Said = Errors.Text()).find("Why it cannot end") == std::string::npos &&
           Clock::now() < Until) {
      ::usleep(50000);
    }
    if (Said.find("FROZEN") == std::string::npos) {
      Fail("the frozen window wrote no diagnosis; its output: " + Said.substr(0, 500));
    }
    if (Said.find("that thread's own request is held at position") == std::string::npos ||
        Said.find("WaitFor(plain click 1 pair ") == std::string::npos) {
      Fail("the diagnosis names no held request: " + Said.substr(0, 800));
    }
    const auto TraceUntil = Clock::now() + kAnswerDeadline;
    std::string Mismatch = TraceMismatch(Trace);
    while (!Mismatch.empty() && Clock::now() < TraceUntil) {
      ::usleep(50000);  // written right after the diagnosis, from the same thread
      Mismatch = TraceMismatch(Trace);
    }
    if (!Mismatch.empty()) Fail("the trace file " + Trace + " is wrong: " + Mismatch);
    std::printf("window %d froze and explained itself:\n%s", Try, Said.c_str());
    std::printf("trace with the held request: %s\n", Trace.c_str());
    return 0;
  }
  Fail("no window froze in " + std::to_string(MaxTries) + " tries");
}

int Usage() {
  std::fprintf(stderr,
               "usage: window_e2e DEMO ARTIFACT_DIR layout|safe|freeze MAX_TRIES|"
               "explain MAX_TRIES|killed MAX_TRIES|tight-memory [FROM_KB TO_KB STEP_KB]|wayland|"
               "count-tries FREEZES MAX_TRIES\n");
  return 2;
}

// The scenario that the command line names, or nothing if it names none.
std::function<int(TContext&)> ScenarioOf(int Argc, char** Argv) {
  const std::string Scenario = Argv[3];
  auto Number = [&](int Index) { return Index < Argc ? std::atoi(Argv[Index]) : 0; };
  const int Tries = Number(4);
  if (Scenario == "layout") return Layout;
  if (Scenario == "safe") return Safe;
  if (Scenario == "freeze" && Tries > 0) return [=](TContext& C) { return Freeze(C, Tries); };
  if (Scenario == "explain" && Tries > 0) return [=](TContext& C) { return Explain(C, Tries); };
  if (Scenario == "killed" && Tries > 0) return [=](TContext& C) { return Killed(C, Tries); };
  if (Scenario == "tight-memory" && (Argc == 4 || Number(6) > 0)) {
    const TSweep Sweep = Argc == 4 ? TSweep{} : TSweep{Number(4), Number(5), Number(6)};
    return [=](TContext& C) { return TightMemory(C, Sweep); };
  }
  if (Scenario == "count-tries" && Number(4) > 0 && Number(5) > 0) {
    const int Freezes = Number(4), MaxTries = Number(5);
    return [=](TContext& C) { return CountTries(C, Freezes, MaxTries); };
  }
  if (Scenario == "wayland") {
    return [](TContext& C) { return Wayland(C.Exe, C.Artifacts, C.RuntimeDir); };
  }
  return {};
}

}  // namespace

int main(int Argc, char** Argv) {
  if (Argc < 4) return Usage();
  const auto Scenario = ScenarioOf(Argc, Argv);
  if (!Scenario) return Usage();
  const bool OnWayland = std::string(Argv[3]) == "wayland";
  TE2eSetup Setup{Argv[1], Argv[2], Argv[3], {}, !OnWayland};
  Setup.Tools =
      OnWayland ? std::vector<std::string>{"weston"} : std::vector<std::string>{"xprop", "import"};
  return RunE2e(Setup, Scenario);
}
