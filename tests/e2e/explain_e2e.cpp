// explain_e2e: the explanation window of a frozen deadlock-demo, under a private X server, seen
// and used from outside the way a person would.
//
//   explain_e2e DEMO ARTIFACT_DIR window MAX_TRIES
//       `deadlock-demo --explain` in fresh windows, one click on "TThread (Deadlocks)" each,
//       until one freezes (at most MAX_TRIES). Once its diagnosis is out, the explanation
//       window shows within the watchdog's time; what it says names the thread whose request is
//       held, at the position and pass the diagnosis gives; its timeline is drawn (a screenshot,
//       kept as ARTIFACT_DIR/explanation.png, holds the colours of the held request and of the
//       wait that can never end); the window is the program safesync-explain next to DEMO,
//       started by the frozen program; and "End the frozen program" (Alt+E) ends the frozen
//       program and the viewer both. Then a second frozen window, killed from outside, takes its
//       viewer with it.
//   explain_e2e DEMO ARTIFACT_DIR measure FREEZES MAX_TRIES
//       Not a test: for FREEZES frozen windows, the time from the click, and from the diagnosis,
//       to the explanation window shown.
//
// The X server, the window-manager stand-in that maps the windows, gives keyboard focus, clicks
// and types through XTest, and the screenshots are in support/; this file holds the scenarios.
// Exit status: 0 passed, 1 failed, 77 skipped (no Xvfb, and CI is not set).
#include <signal.h>
#include <sys/wait.h>

#include <QColor>
#include <QImage>
#include <QString>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "support/Demo.h"

namespace {

using namespace e2e;

constexpr auto kWatchdog = 3000ms;  // the demo's watchdog time
// A click that freezes the window is diagnosed a watchdog time later; one that does not has let
// every pair end long before.
constexpr auto kFreezeDeadline = kWatchdog + 5s;
constexpr const char* kShown = "explanation window shown";
constexpr const char* kExplanationCaption = "Why Deadlock Demo froze";

// BLOCKS until the program's output holds Text or `Within` has passed, handling the X server's
// events all the while: the explanation window maps only once this stand-in grants it.
bool AwaitOutput(TContext& Context, TDemo& Demo, const std::string& Text, Clock::duration Within) {
  const auto Until = Clock::now() + Within;
  for (;;) {
    if (Demo.Process().WaitForLine(Text, 2ms)) return true;
    if (Clock::now() >= Until || !Demo.Process().Running()) {
      return Demo.Process().WaitForLine(Text, 0ms);
    }
    Context.Display->WaitForEvents(std::min(Until, Clock::now() + 3ms));
  }
}

struct TFrozen {
  std::optional<TDemo> Demo;
  Clock::time_point Clicked, Diagnosed, Shown;
};

// BLOCKS: fresh windows, a click each, until one freezes and says so; false after MaxTries.
bool FreezeOne(TContext& Context, int MaxTries, int& Tries, TFrozen& F) {
  for (Tries = 1; Tries <= MaxTries; ++Tries) {
    F.Demo.reset();
    TDemo& Demo = F.Demo.emplace(Context, TDemo::TPiped{}, std::vector<std::string>{"--explain"});
    Demo.Click(kDeadlockButton);
    F.Clicked = Clock::now();
    if (!AwaitOutput(Context, Demo, "FROZEN:", kFreezeDeadline)) {
      continue;  // every pair ended: the window did not freeze this time
    }
    F.Diagnosed = Clock::now();
    if (!AwaitOutput(Context, Demo, kShown, 10s)) {
      Fail("the frozen window said why, but no explanation window showed:\n" +
           Demo.Process().Output());
    }
    F.Shown = Clock::now();
    return true;
  }
  F.Demo.reset();
  return false;
}

// The thread, position and pass the diagnosis gives for the held request.
struct THeld {
  std::string Thread, Position, Pass;
};

THeld HeldInDiagnosis(const std::string& Output) {
  std::smatch M;
  static const std::regex Held(
      R"(WaitFor\((.+?)\): that thread's own request is held at position (\d+) of the batch of pass (\d+))");
  if (!std::regex_search(Output, M, Held)) Fail("the diagnosis names no held request:\n" + Output);
  return {M[1], M[2], M[3]};
}

// The viewer a frozen program started: its child running safesync-explain; 0 when there is none.
pid_t ViewerOf(pid_t Parent) {
  for (const std::filesystem::directory_entry& E : std::filesystem::directory_iterator("/proc")) {
    const std::string Pid = E.path().filename().string();
    if (Pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string Stat = ReadFile("/proc/" + Pid + "/stat");
    const std::size_t Close = Stat.rfind(')');  // "pid (name) state ppid ..."
    if (Close == std::string::npos || Close + 4 >= Stat.size()) continue;
    const std::string Argv0 = ReadFile("/proc/" + Pid + "/cmdline").c_str();
    if (std::atol(Stat.c_str() + Close + 4) == Parent && Argv0 == "safesync-explain")
      return static_cast<pid_t>(std::atol(Pid.c_str()));
  }
  return 0;
}

// The viewer process ended (gone, or a zombie waiting for its new parent to reap it).
bool Ended(pid_t Viewer) {
  const std::string Stat = ReadFile("/proc/" + std::to_string(Viewer) + "/stat");
  const std::size_t Close = Stat.rfind(')');
  return Close == std::string::npos || Stat.compare(Close, 3, ") Z") == 0;
}

// BLOCKS until the viewer has ended, at most Within, handling the X server's events meanwhile.
bool AwaitEnded(TWindowManager& X, pid_t Viewer, Clock::duration Within) {
  const auto Until = Clock::now() + Within;
  while (!Ended(Viewer)) {
    if (Clock::now() >= Until) return false;
    X.WaitForEvents(Clock::now() + 5ms);
  }
  return true;
}

// The frozen program started safesync-explain, the one installed (or built) next to it.
pid_t ExpectViewerStarted(TContext& Context, TChildProcess& Frozen) {
  const pid_t Viewer = ViewerOf(Frozen.Pid());
  if (Viewer == 0) Fail("the frozen program has no child process running safesync-explain");
  const std::string Exe =
      std::filesystem::read_symlink("/proc/" + std::to_string(Viewer) + "/exe").string();
  const std::string Beside =
      (std::filesystem::path(Context.Exe).parent_path() / "safesync-explain").string();
  if (!std::filesystem::equivalent(Exe, Beside))
    Fail("the viewer started is " + Exe + ", not the one next to the program, " + Beside);
  std::printf("the frozen program started the viewer %s (process %d)\n", Exe.c_str(),
              static_cast<int>(Viewer));
  return Viewer;
}

// Pixels close to Colour.
long PixelsOf(const QImage& Image, const QColor& Colour) {
  long N = 0;
  for (int Y = 0; Y < Image.height(); ++Y) {
    for (int X = 0; X < Image.width(); ++X) {
      const QColor C = Image.pixelColor(X, Y);
      if (std::abs(C.red() - Colour.red()) < 12 && std::abs(C.green() - Colour.green()) < 12 &&
          std::abs(C.blue() - Colour.blue()) < 12) {
        ++N;
      }
    }
  }
  return N;
}

// The explanation window's timeline holds the colours of the held request and of the wait that
// can never end; the screenshot is left as ARTIFACT_DIR/explanation.png.
void ExpectTimelineDrawn(TContext& Context, xcb_window_t Explanation) {
  const std::string Shot = Context.Artifacts + "/explanation.png";
  const QImage Image = Context.Display->Grab(Explanation);
  if (Image.isNull()) Fail("cannot take a screenshot of the explanation window");
  if (!Image.save(QString::fromStdString(Shot))) Fail("cannot write " + Shot);
  const long HeldPixels = PixelsOf(Image, QColor(0x8e, 0x24, 0xaa));
  const long NeverPixels = PixelsOf(Image, QColor(0xd6, 0x27, 0x28));
  std::printf(
      "its timeline (%dx%d): %ld pixels of the held request, %ld of the wait that never ends\n",
      Image.width(), Image.height(), HeldPixels, NeverPixels);
  if (HeldPixels < 300 || NeverPixels < 300) {
    Fail("the explanation window's timeline is not drawn (see " + Shot + ")");
  }
}

int Window(TContext& Context, int MaxTries) {
  TWindowManager& X = *Context.Display;
  int Tries = 0;
  TFrozen F;
  if (!FreezeOne(Context, MaxTries, Tries, F)) {
    Fail("no window froze in " + std::to_string(MaxTries) + " tries");
  }
  TChildProcess& Frozen = F.Demo->Process();
  const double FromClick = Seconds(F.Shown - F.Clicked),
               FromDiagnosis = Seconds(F.Shown - F.Diagnosed);
  std::printf(
      "window %d froze; explanation shown %.2f s after the click, %.2f s after the diagnosis\n",
      Tries, FromClick, FromDiagnosis);
  if (F.Shown - F.Diagnosed > kWatchdog) {
    Fail("the explanation window took longer than the watchdog's time");
  }

  const pid_t Viewer = ExpectViewerStarted(Context, Frozen);
  const THeld Held = HeldInDiagnosis(Frozen.Output());
  const std::string Expected =
      "thread “" + Held.Thread +
      "” is itself stopped in Synchronize, and its request is held at position " + Held.Position +
      " of the batch of pass " + Held.Pass;
  // The lines it says come after the one that says it is shown.
  if (!AwaitOutput(Context, *F.Demo, Expected, 5s)) {
    const std::string& Out = Frozen.Output();
    Fail("the explanation window does not name the held request (" + Expected + "):\n" +
         Out.substr(Out.find(kShown)));
  }
  std::printf("it names the held request: %s, position %s of pass %s\n", Held.Thread.c_str(),
              Held.Position.c_str(), Held.Pass.c_str());

  const auto Explanation = X.AwaitWindow(kExplanationCaption, 5s);
  if (!Explanation) Fail("no window captioned \"Why Deadlock Demo froze\" is mapped");
  ExpectTimelineDrawn(Context, *Explanation);

  // Alt+E: "End the frozen program".
  X.Focus(*Explanation);
  X.PressChord({TWindowManager::kAltL, 'e'});
  std::optional<int> Status;
  const auto Until = Clock::now() + 10s;
  while (!(Status = Frozen.WaitForExit(5ms)) && Clock::now() < Until) {
    X.WaitForEvents(Clock::now() + 5ms);
  }
  if (!Status) Fail("\"End the frozen program\" left the frozen program running");
  if (!WIFSIGNALED(*Status) || WTERMSIG(*Status) != SIGKILL) {
    Fail("the frozen program ended, but not by SIGKILL: status " + std::to_string(*Status));
  }
  if (!X.AwaitGone(kExplanationCaption, 10s) || !AwaitEnded(X, Viewer, 10s)) {
    Fail("the explanation window outlived the frozen program");
  }
  std::printf("\"End the frozen program\" ended both\n");

  // Ended from outside instead, the frozen program takes its explanation window with it.
  TFrozen G;
  if (!FreezeOne(Context, MaxTries, Tries, G)) {
    Fail("no second window froze in " + std::to_string(MaxTries) + " tries");
  }
  if (!X.AwaitWindow(kExplanationCaption, 5s)) Fail("no second explanation window");
  const pid_t SecondViewer = ExpectViewerStarted(Context, G.Demo->Process());
  G.Demo->Process().Kill();
  if (!X.AwaitGone(kExplanationCaption, 10s) || !AwaitEnded(X, SecondViewer, 10s)) {
    Fail("the explanation window outlived the killed program");
  }
  std::printf("a frozen program killed from outside took its explanation window with it\n");
  return 0;
}

int Measure(TContext& Context, int Freezes, int MaxTries) {
  std::vector<double> FromClick, FromDiagnosis;
  for (int I = 0; I < Freezes; ++I) {
    int Tries = 0;
    TFrozen F;
    if (!FreezeOne(Context, MaxTries, Tries, F)) {
      Fail("no window froze in " + std::to_string(MaxTries) + " tries");
    }
    FromClick.push_back(Seconds(F.Shown - F.Clicked));
    FromDiagnosis.push_back(Seconds(F.Shown - F.Diagnosed));
    std::printf("freeze %d (window %d): shown %.3f s after the click, %.3f s after the diagnosis\n",
                I + 1, Tries, FromClick.back(), FromDiagnosis.back());
  }
  for (auto* V : {&FromClick, &FromDiagnosis}) std::sort(V->begin(), V->end());
  auto Row = [](const char* What, const std::vector<double>& V) {
    std::printf("%s: min %.3f s, median %.3f s, max %.3f s\n", What, V.front(), V[V.size() / 2],
                V.back());
  };
  Row("from the click", FromClick);
  Row("from the diagnosis", FromDiagnosis);
  return 0;
}

int Usage() {
  std::fprintf(stderr,
               "usage: explain_e2e DEMO ARTIFACT_DIR window MAX_TRIES\n"
               "       explain_e2e DEMO ARTIFACT_DIR measure FREEZES MAX_TRIES\n");
  return 2;
}

}  // namespace

int main(int Argc, char** Argv) {
  if (Argc < 5) return Usage();
  const std::string Scenario = Argv[3];
  std::function<int(TContext&)> Body;
  if (Scenario == "window") {
    Body = [MaxTries = std::atoi(Argv[4])](TContext& C) { return Window(C, MaxTries); };
  } else if (Scenario == "measure" && Argc >= 6) {
    Body = [Freezes = std::atoi(Argv[4]), MaxTries = std::atoi(Argv[5])](TContext& C) {
      return Measure(C, Freezes, MaxTries);
    };
  } else {
    return Usage();
  }
  return RunE2e({Argv[1], Argv[2], "explain-" + Scenario, {}, true}, Body);
}
