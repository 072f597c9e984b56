// explain_e2e: the explanation window of a frozen deadlock-demo, under a private X server, seen
// and used from outside the way a person would.
//
//   explain_e2e DEMO ARTIFACT_DIR window MAX_TRIES
//       `deadlock-demo --explain` in fresh windows, one click on "TThread (Deadlocks)" each,
//       until one freezes (at most MAX_TRIES). Once its diagnosis is out, the explanation
//       window shows within the watchdog's time; what it says names the thread whose request is
//       held, at the position and pass the diagnosis gives; its timeline is drawn (a screenshot,
//       kept as ARTIFACT_DIR/explanation.png, holds the colours of the held request and of the
//       wait that can never end); and "End the frozen program" (Alt+E) ends the frozen program
//       and the explanation window both. Then a second frozen window, killed from outside,
//       takes its explanation window with it.
//   explain_e2e DEMO ARTIFACT_DIR measure FREEZES MAX_TRIES
//       Not a test: for FREEZES frozen windows, the time from the click, and from the diagnosis,
//       to the explanation window shown.
//
// No window manager runs under Xvfb: windows map as their clients ask, and keyboard focus is
// given with xdotool. Exit status: 0 passed, 1 failed, 77 skipped (no Xvfb or X tools, and CI is
// not set).
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QColor>
#include <QImage>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/process/ChildProcess.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kSkipped = 77;
constexpr auto kWatchdog = 3000ms;  // the demo's watchdog time
constexpr auto kStartDeadline = 20s;
// A click that freezes the window is diagnosed a watchdog time later; one that does not has let
// every pair end long before.
constexpr auto kFreezeDeadline = kWatchdog + 5s;
constexpr const char* kShown = "explanation window shown";
// "TThread (Deadlocks)" in the window's own coordinates (DeadlockForm.ui).
constexpr int kDeadlockX = 16 + 209 / 2, kDeadlockY = 24 + 25 / 2;

[[noreturn]] void Fail(const std::string& Why) { throw std::runtime_error(Why); }

double Seconds(Clock::duration D) { return std::chrono::duration<double>(D).count(); }

// Where Name is on the PATH; empty if nowhere.
std::string Which(const std::string& Name) {
  const char* Path = std::getenv("PATH");
  std::string Dirs = Path != nullptr ? Path : "";
  for (std::size_t From = 0; From <= Dirs.size();) {
    const std::size_t To = std::min(Dirs.find(':', From), Dirs.size());
    const std::string File = Dirs.substr(From, To - From) + "/" + Name;
    if (::access(File.c_str(), X_OK) == 0) return File;
    From = To + 1;
  }
  return "";
}

TChildOptions Found(const std::string& Name) { return TChildOptions::Executing(Which(Name)); }

// BLOCKS: a tool run to its end (at most 20 s); its output, or nullopt if it failed.
std::optional<std::string> Tool(const std::vector<std::string>& Argv) {
  TChildProcess Child(Argv, Found(Argv[0]));
  const auto Status = Child.WaitForExit(20s);
  if (!Status) Fail(Argv[0] + " did not finish in 20 s");
  if (!WIFEXITED(*Status) || WEXITSTATUS(*Status) != 0) return std::nullopt;
  return Child.Output();
}

// The first window whose name matches Pattern (and that belongs to Pid, if given).
std::optional<std::string> FindWindow(const std::string& Pattern, pid_t Pid = 0) {
  std::vector<std::string> Args{"xdotool", "search", "--onlyvisible"};
  if (Pid > 0) Args.insert(Args.end(), {"--pid", std::to_string(Pid)});
  Args.insert(Args.end(), {"--name", Pattern});
  const auto Out = Tool(Args);
  if (!Out || Out->empty()) return std::nullopt;
  return Out->substr(0, Out->find('\n'));
}

// BLOCKS until such a window shows, or the deadline passes.
std::optional<std::string> AwaitWindow(const std::string& Pattern, pid_t Pid,
                                       Clock::duration Within) {
  const auto Until = Clock::now() + Within;
  for (;;) {
    if (auto W = FindWindow(Pattern, Pid)) return W;
    if (Clock::now() >= Until) return std::nullopt;
    std::this_thread::sleep_for(50ms);  // polling an outside tool: there is nothing to wait on
  }
}

// BLOCKS until no such window is mapped; fails with Why after 10 s.
void WaitUntilGone(const std::string& Pattern, const std::string& Why) {
  const auto Until = Clock::now() + 10s;
  while (FindWindow(Pattern)) {
    if (Clock::now() >= Until) Fail(Why);
    std::this_thread::sleep_for(50ms);
  }
}

// A private Xvfb on a display it picks itself. -noreset: the test holds no connection of its
// own, and a server that resets as its last client goes refuses the next one for a moment.
class TXvfb {
 public:
  TXvfb()
      : FServer({"Xvfb", "-displayfd", "1", "-screen", "0", "1280x1024x24", "-nolisten", "tcp",
                 "-noreset"},
                Found("Xvfb")) {
    std::string Number;
    if (!FServer.ReadLine(Number, 20s) || Number.empty()) Fail("Xvfb did not start");
    FDisplay = ":" + Number;
  }
  const std::string& Display() const { return FDisplay; }

 private:
  TChildProcess FServer;
  std::string FDisplay;
};

// How the program ended, if it has.
std::string Ended(TChildProcess& Demo) {
  const auto Status = Demo.WaitForExit(0ms);
  if (!Status) return "";
  return " (the program ended with status " + std::to_string(ExitCodeOf(*Status)) + ")";
}

struct TFrozen {
  std::unique_ptr<TChildProcess> Demo;
  Clock::time_point Clicked, Diagnosed, Shown;
};

// BLOCKS: fresh windows, a click each, until one freezes and says so; nullopt after MaxTries.
std::optional<TFrozen> FreezeOne(const std::string& Exe, int MaxTries, int& Tries) {
  for (Tries = 1; Tries <= MaxTries; ++Tries) {
    TChildOptions Options;
    Options.MergeStderr = true;
    auto Demo =
        std::make_unique<TChildProcess>(std::vector<std::string>{Exe, "--explain"}, Options);
    const auto Main = AwaitWindow("^Deadlock Demo$", Demo->Pid(), kStartDeadline);
    if (!Main)
      Fail(std::string("no window captioned \"Deadlock Demo\" appeared") + Ended(*Demo) +
           "; it said:\n" + Demo->Output());
    TFrozen F;
    Tool({"xdotool", "mousemove", "--window", *Main, std::to_string(kDeadlockX),
          std::to_string(kDeadlockY), "click", "1"});
    F.Clicked = Clock::now();
    if (!Demo->WaitForLine("FROZEN:",
                           std::chrono::duration_cast<std::chrono::milliseconds>(kFreezeDeadline)))
      continue;  // every pair ended: the window did not freeze this time
    F.Diagnosed = Clock::now();
    if (!Demo->WaitForLine(kShown, 10s))
      Fail("the frozen window said why, but no explanation window showed:\n" + Demo->Output());
    F.Shown = Clock::now();
    F.Demo = std::move(Demo);
    return F;
  }
  return std::nullopt;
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

// Pixels close to Colour.
long PixelsOf(const QImage& Image, const QColor& Colour) {
  long N = 0;
  for (int Y = 0; Y < Image.height(); ++Y)
    for (int X = 0; X < Image.width(); ++X) {
      const QColor C = Image.pixelColor(X, Y);
      if (std::abs(C.red() - Colour.red()) < 12 && std::abs(C.green() - Colour.green()) < 12 &&
          std::abs(C.blue() - Colour.blue()) < 12)
        ++N;
    }
  return N;
}

int Window(const std::string& Exe, const std::string& Artifacts, int MaxTries) {
  int Tries = 0;
  auto F = FreezeOne(Exe, MaxTries, Tries);
  if (!F) Fail("no window froze in " + std::to_string(MaxTries) + " tries");
  const double FromClick = Seconds(F->Shown - F->Clicked),
               FromDiagnosis = Seconds(F->Shown - F->Diagnosed);
  std::printf(
      "window %d froze; explanation shown %.2f s after the click, %.2f s after the diagnosis\n",
      Tries, FromClick, FromDiagnosis);
  if (F->Shown - F->Diagnosed > kWatchdog)
    Fail("the explanation window took longer than the watchdog's time");

  // What it says, after the line that says it is shown.
  const std::string& Out = F->Demo->Output();
  const THeld Held = HeldInDiagnosis(Out);
  const std::string Expected =
      "thread “" + Held.Thread +
      "” is itself stopped in Synchronize, and its request is held at position " + Held.Position +
      " of the batch of pass " + Held.Pass;
  // The lines it says come after the one that says it is shown.
  if (!F->Demo->WaitForLine(Expected, 5s))
    Fail("the explanation window does not name the held request (" + Expected + "):\n" +
         Out.substr(Out.find(kShown)));
  std::printf("it names the held request: %s, position %s of pass %s\n", Held.Thread.c_str(),
              Held.Position.c_str(), Held.Pass.c_str());

  const auto Explanation = AwaitWindow("^Why Deadlock Demo froze$", 0, 5s);
  if (!Explanation) Fail("no window captioned \"Why Deadlock Demo froze\" is mapped");
  const std::string Shot = Artifacts + "/explanation.png";
  if (!Tool({"import", "-window", *Explanation, Shot}))
    Fail("cannot take a screenshot of the explanation window");
  const QImage Image(QString::fromStdString(Shot));
  if (Image.isNull()) Fail("the screenshot " + Shot + " cannot be read");
  const long HeldPixels = PixelsOf(Image, QColor(0x8e, 0x24, 0xaa));
  const long NeverPixels = PixelsOf(Image, QColor(0xd6, 0x27, 0x28));
  std::printf(
      "its timeline (%dx%d): %ld pixels of the held request, %ld of the wait that never ends\n",
      Image.width(), Image.height(), HeldPixels, NeverPixels);
  if (HeldPixels < 300 || NeverPixels < 300)
    Fail("the explanation window's timeline is not drawn (see " + Shot + ")");

  // Alt+E: "End the frozen program".
  Tool({"xdotool", "windowfocus", "--sync", *Explanation});
  Tool({"xdotool", "key", "--window", *Explanation, "alt+e"});
  const auto Status = F->Demo->WaitForExit(10s);
  if (!Status) Fail("\"End the frozen program\" left the frozen program running");
  if (!WIFSIGNALED(*Status) || WTERMSIG(*Status) != SIGKILL)
    Fail("the frozen program ended, but not by SIGKILL: status " + std::to_string(*Status));
  WaitUntilGone("^Why Deadlock Demo froze$", "the explanation window outlived the frozen program");
  std::printf("\"End the frozen program\" ended both\n");

  // Ended from outside instead, the frozen program takes its explanation window with it.
  auto G = FreezeOne(Exe, MaxTries, Tries);
  if (!G) Fail("no second window froze in " + std::to_string(MaxTries) + " tries");
  if (!AwaitWindow("^Why Deadlock Demo froze$", 0, 5s)) Fail("no second explanation window");
  G->Demo->Kill();
  WaitUntilGone("^Why Deadlock Demo froze$", "the explanation window outlived the killed program");
  std::printf("a frozen program killed from outside took its explanation window with it\n");
  return 0;
}

int Measure(const std::string& Exe, int Freezes, int MaxTries) {
  std::vector<double> FromClick, FromDiagnosis;
  for (int I = 0; I < Freezes; ++I) {
    int Tries = 0;
    auto F = FreezeOne(Exe, MaxTries, Tries);
    if (!F) Fail("no window froze in " + std::to_string(MaxTries) + " tries");
    FromClick.push_back(Seconds(F->Shown - F->Clicked));
    FromDiagnosis.push_back(Seconds(F->Shown - F->Diagnosed));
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

}  // namespace

int main(int Argc, char** Argv) {
  if (Argc < 5) {
    std::fprintf(stderr,
                 "usage: explain_e2e DEMO ARTIFACT_DIR window MAX_TRIES\n"
                 "       explain_e2e DEMO ARTIFACT_DIR measure FREEZES MAX_TRIES\n");
    return 2;
  }
  for (const char* Needed : {"Xvfb", "xdotool", "import"}) {
    if (!Which(Needed).empty()) continue;
    if (const char* Ci = std::getenv("CI"); Ci != nullptr && *Ci != '\0') {
      std::fprintf(stderr, "FAIL: %s is not installed (scripts/install-deps.sh installs it)\n",
                   Needed);
      return 1;
    }
    std::printf("SKIPPED: %s is not installed (scripts/install-deps.sh installs it)\n", Needed);
    return kSkipped;
  }
  try {
    const std::string Exe = Argv[1], Artifacts = Argv[2], Scenario = Argv[3];
    ::mkdir(Artifacts.c_str(), 0755);
    char RuntimeDir[] = "/tmp/explain_e2e.XXXXXX";  // Qt wants a private runtime directory
    if (::mkdtemp(RuntimeDir) == nullptr) Fail("mkdtemp failed");
    struct TRemove {
      std::string Dir;
      ~TRemove() { ::rmdir(Dir.c_str()); }
    } RemoveRuntimeDir{RuntimeDir};
    TXvfb Server;
    // For the demo and every tool from here on: our server, and nothing from the caller's
    // desktop that would restyle or rescale the windows.
    ::setenv("DISPLAY", Server.Display().c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    ::setenv("XDG_RUNTIME_DIR", RuntimeDir, 1);
    for (const char* Name : {"WAYLAND_DISPLAY", "QT_QPA_PLATFORMTHEME", "QT_STYLE_OVERRIDE",
                             "QT_SCALE_FACTOR", "QT_SCREEN_SCALE_FACTORS", "QT_FONT_DPI"})
      ::unsetenv(Name);
    if (Scenario == "window") return Window(Exe, Artifacts, std::atoi(Argv[4]));
    if (Scenario == "measure" && Argc >= 6)
      return Measure(Exe, std::atoi(Argv[4]), std::atoi(Argv[5]));
    Fail("unknown scenario " + Scenario);
  } catch (const std::exception& E) {
    std::fprintf(stderr, "FAIL: %s\n", E.what());
    return 1;
  }
}
