// The program under test, deadlock-demo, as the end-to-end tests see it from outside: its
// window's layout, a fresh window shown and answering, clicks on its buttons, and what a click on
// "TThread (Deadlocks)" leads to. Plus RunE2e, the frame of every end-to-end test program.
//
// Everything here runs on the test's main thread and fails by throwing std::runtime_error; RunE2e
// turns that into "FAIL: ..." and exit status 1.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Pixels.h"
#include "Processes.h"
#include "WindowManager.h"
#include "XServer.h"

namespace e2e {

using namespace std::chrono_literals;

constexpr int kSkipped = 77;  // the exit status CTest is told means "skipped"

// The window as its layout has it: the client area and the two buttons.
constexpr const char* kCaption = "Deadlock Demo";
constexpr int kClientWidth = 643;
constexpr int kClientHeight = 341;
constexpr TRect kDeadlockButton{16, 24, 209, 25};
constexpr TRect kNoDeadlockButton{16, 103, 209, 25};
const TLayout& DemoLayout();

// Deadlines. Generous, because a sanitizer build on a busy machine is slow; none of them is a
// claim about speed, each only bounds a wait that would otherwise be endless.
constexpr auto kStartDeadline = 60s;   // a fresh window shows and answers
constexpr auto kAnswerDeadline = 20s;  // a window that is not frozen answers a ping
constexpr auto kPaintDeadline = 20s;   // the first paint lands
constexpr auto kExitDeadline = 10s;    // a close request to a responsive window ends it
constexpr auto kPairsDeadline = 120s;  // every started pair ends, in a window that does not freeze
// A window counts as frozen once a ping has gone unanswered this long while none of its threads
// came or went: a main thread that is merely busy with pairs keeps them ending.
constexpr auto kFrozenAfter = 5s;

// What every scenario gets: the program, where to leave files, a private runtime directory (Qt
// wants one) and, for scenarios on X, the test's connection to its private server.
struct TContext {
  std::string Exe;
  std::string Artifacts;
  std::string RuntimeDir;
  TWindowManager* Display = nullptr;
};

// One fresh deadlock-demo on the context's X server, shown and answering a ping. Killed when the
// object goes, if still running.
class TDemo {
 public:
  // With a Log, the program's output goes there; otherwise to the test's standard output. With
  // Args, the program gets those arguments.
  TDemo(TContext& Context, const TLog* Log = nullptr, const std::vector<std::string>& Args = {});
  // With TPiped, the program's standard output and error both come back through Process()
  // (ReadLine, WaitForLine, Output), for a test that reads what it says as it goes.
  struct TPiped {};
  TDemo(TContext& Context, TPiped, const std::vector<std::string>& Args = {});

  xcb_window_t Window() const { return FWindow; }
  std::string WindowId() const { return Hex(FWindow); }
  TChildProcess& Process() { return FProcess; }
  int Threads() const { return ThreadCount(FProcess.Pid()); }
  int IdleThreads() const { return FIdleThreads; }  // before any click

  void Click(const TRect& Button);  // BLOCKS until the server has taken it
  void RequestClose() { FDisplay.RequestClose(FWindow); }
  // A responsive window: a close request ends the program, and cleanly.
  void ExpectCloseEndsIt();

 private:
  TDemo(TContext& Context, const TChildOptions& Options, const std::vector<std::string>& Args);
  void AwaitAnsweringWindow();

  TWindowManager& FDisplay;
  TChildProcess FProcess;
  xcb_window_t FWindow = 0;
  int FIdleThreads = 0;
};

// The environment that puts a Qt program on the xcb platform on this display, with nothing from
// the caller's desktop that would restyle or rescale its window.
TChildOptions QtOnX(const std::string& Display, const std::string& RuntimeDir);

enum class TOutcome { PairsEnded, Frozen };

// BLOCKS: after a click on "TThread (Deadlocks)", watches until either every pair ends and the
// window answers, or the window freezes: a ping goes unanswered for kFrozenAfter while the thread
// count stands still. ThreadsSeen is set if worker threads were seen at all.
TOutcome Watch(TWindowManager& X, TDemo& Demo, bool& ThreadsSeen);

// BLOCKS: fresh windows, one click on "TThread (Deadlocks)" each, until one freezes; the number of
// windows it took, or nullopt after `MaxTries`. `Frozen` is left holding the frozen one; each
// window that did not freeze must close on a close request. With a Log, every window's output
// goes there.
std::optional<int> FreshWindowsUntilFrozen(TContext& Context, int MaxTries,
                                           std::optional<TDemo>& Frozen, int& ThreadsSeenIn,
                                           const TLog* Log = nullptr);

// The frame of an end-to-end test program. Checks that the tools are on PATH (without one the test
// is skipped with the reason, or fails when CI is set: never a silent pass), makes the context and
// its runtime directory, and, with OnX, starts a private Xvfb (its log in the artifacts, named
// after Scenario) and connects to it. Then runs Body; its return value is the exit status.
struct TE2eSetup {
  std::string Exe, Artifacts, Scenario;
  std::vector<std::string> Tools;  // beside Xvfb when OnX
  bool OnX = true;
};
int RunE2e(const TE2eSetup& Setup, const std::function<int(TContext&)>& Body);

}  // namespace e2e
