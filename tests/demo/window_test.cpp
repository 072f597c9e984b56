// The real window on Qt's offscreen platform, driven through the real message loop.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QTest>
#include <QTimer>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "demo/DeadlockForm.h"
#include "platform/threads/Sanitizers.h"
#include "safesync/SyncQueue.h"
#include "support/ChildProcess.h"
#include "support/TestThreads.h"

using namespace safesync;

using namespace std::chrono_literals;

namespace {

class Window : public testing::Test {
 protected:
  void SetUp() override {
    Application->Initialize();
    Application->CreateForm(Form1);
    Before = TThread::Counts();
  }

  // Runs the message loop. A 1 ms timer calls `Step` on every tick (the tick number from 0);
  // when it returns true the window is closed, which ends Run. Returns false on the deadline.
  bool RunUntil(std::function<bool(int Tick)> Step, std::chrono::seconds Deadline = 60s) {
    bool TimedOut = false;
    int Tick = 0;
    const auto End = std::chrono::steady_clock::now() + Deadline;
    auto* Timer = new QTimer(Form1);  // goes with the window
    QObject::connect(Timer, &QTimer::timeout, [&] {
      if (Step(Tick++)) {
        Form1->close();
      } else if (std::chrono::steady_clock::now() > End) {
        TimedOut = true;
        Form1->close();
      }
    });
    Timer->start(1);
    Application->Run();
    return !TimedOut;
  }

  long Made() const { return TThread::Counts().Created - Before.Created; }
  bool AllEnded(long Count) const {
    const auto Now = TThread::Counts();
    return Now.Created - Before.Created == Count && Now.Ended - Before.Ended == Count &&
           Now.Freed - Before.Freed == Count;
  }

  TThread::TCounts Before{};
};

TEST_F(Window, HasTheStoredLayout) {
  EXPECT_EQ(Form1->windowTitle(), "Deadlock Demo");
  EXPECT_EQ(Form1->size(), QSize(643, 341)) << "the client area";
  EXPECT_EQ(Form1->font().family(), "Tahoma");
  EXPECT_EQ(Form1->font().pixelSize(), 11);
  EXPECT_FALSE(Form1->windowIcon().isNull());

  struct TExpected {
    TButton* Button;
    QRect Geometry;
    const char* Caption;
  };
  for (const TExpected& E :
       {TExpected{Form1->btnDeadlock, QRect(16, 24, 209, 25), "TThread (Deadlocks)"},
        TExpected{Form1->btnNoDeadlock, QRect(16, 103, 209, 25),
                  "TSafeSyncThread (No Deadlock)"}}) {
    ASSERT_NE(E.Button, nullptr);
    EXPECT_EQ(E.Button->parentWidget(), Form1);
    EXPECT_EQ(E.Button->geometry(), E.Geometry) << E.Caption;
    EXPECT_EQ(E.Button->text(), E.Caption);
    EXPECT_EQ(E.Button->font().pixelSize(), 11);
  }
  EXPECT_EQ(Form1->findChildren<QWidget*>().size(), 2) << "no other controls";
  EXPECT_EQ(Form1->btnDeadlock->nextInFocusChain(), Form1->btnNoDeadlock) << "tab order";
  EXPECT_TRUE(RunUntil([](int) { return true; }));
}

TEST_F(Window, ASafeClickEndsAllTwentyThreadsWhileTheLoopServesEvents) {
  int TicksAfterClick = 0;
  EXPECT_TRUE(RunUntil([&](int Tick) {
    if (Tick == 0) {
      QTest::mouseClick(Form1->btnNoDeadlock, Qt::LeftButton);
      EXPECT_EQ(Made(), 20) << "ten pairs";
      return false;
    }
    ++TicksAfterClick;
    return AllEnded(20);
  })) << Made()
      << " threads made, not all ended";
  EXPECT_GE(TicksAfterClick, 1);
}

TEST_F(Window, SeveralQuickSafeClicksAllEnd) {
  constexpr int kClicks = 5;
  EXPECT_TRUE(RunUntil([&](int Tick) {
    if (Tick < kClicks) QTest::mouseClick(Form1->btnNoDeadlock, Qt::LeftButton);
    return Tick >= kClicks && AllEnded(20 * kClicks);
  }));
  EXPECT_TRUE(AllEnded(20 * kClicks));
}

TEST_F(Window, ClosingTheWindowEndsRunAndLetsNoLateRequestReachQt) {
  EXPECT_TRUE(RunUntil([](int) { return true; }));
  EXPECT_EQ(Form1, nullptr) << "Run tears the window down";
  EXPECT_EQ(Application->MainForm(), nullptr);

  // A worker that synchronizes after the window has gone: no hook to post to, nothing crashes;
  // the request just waits for whoever services the queue next.
  TCall Late{[] {}};
  auto* Worker = new TFnThread([&](TFnThread& Self) { Self.Synchronize(Late.Method()); });
  Worker->Resume();
  ASSERT_TRUE(WaitUntilQueued(1, 10s));
  (void)Worker->WaitFor();
  Worker->Free();
}

TEST(WindowExit, WithPairsStillRunningOrBlockedIsClean) {
  ChildProcess Child({WINDOW_SCENARIO_EXE, "exit-while-running"});
  const auto Status = Child.WaitForExit(60s);
  ASSERT_TRUE(Status.has_value()) << "the process did not end: " << Child.Output();
  EXPECT_TRUE(WIFEXITED(*Status) && WEXITSTATUS(*Status) == 0)
      << "status " << *Status << ": " << Child.Output();
  EXPECT_NE(Child.Output().find("run returned"), std::string::npos);
}

// A sanitizer reserves terabytes of address space at start-up, so no limit on it can be set.
constexpr const char* kNoLimitUnderASanitizer =
    "a sanitizer reserves more address space than the limit this test sets";

TEST(WindowThreadCreation, AFailureShowsTheErrorBoxAndLeavesNoThreadBehind) {
  if (kUnderASanitizer) GTEST_SKIP() << kNoLimitUnderASanitizer;
  ChildProcess Child({WINDOW_SCENARIO_EXE, "creation-failure"}, /*MergeStderr=*/true);
  const auto Status = Child.WaitForExit(60s);
  ASSERT_TRUE(Status.has_value()) << "the window did not close: " << Child.Output();
  const std::string& Out = Child.Output();
  EXPECT_TRUE(WIFEXITED(*Status) && WEXITSTATUS(*Status) == 0) << Out;
  EXPECT_NE(Out.find("error box: Thread creation error: "), std::string::npos) << Out;
  EXPECT_NE(Out.find("window open after the box: yes"), std::string::npos) << Out;
  EXPECT_NE(Out.find("source creation failed: yes"), std::string::npos) << Out;
  EXPECT_NE(Out.find("threads left: 0"), std::string::npos) << Out;
  // On standard error too, and before the box: a window may freeze before its box shows.
  const auto Line = Out.find("window_scenario: Thread creation error: ");
  EXPECT_NE(Line, std::string::npos) << Out;
  EXPECT_LT(Line, Out.find("error box: ")) << Out;
}

// The box built when not even a thread's stack fits: std::bad_alloc escaped from it into
// std::terminate, or Qt's X11 platform crashed while giving it its icon.
TEST(WindowThreadCreation, WithNoAddressSpaceLeftTheErrorStillGoesOutAndTheWindowStays) {
  if (kUnderASanitizer) GTEST_SKIP() << kNoLimitUnderASanitizer;
  ChildProcess Child({WINDOW_SCENARIO_EXE, "no-memory-left"}, /*MergeStderr=*/true);
  const auto Status = Child.WaitForExit(60s);
  ASSERT_TRUE(Status.has_value()) << "the window did not close: " << Child.Output();
  const std::string& Out = Child.Output();
  EXPECT_TRUE(WIFEXITED(*Status) && WEXITSTATUS(*Status) == 0)
      << "status " << *Status << ": " << Out;
  EXPECT_NE(Out.find("window_scenario: Thread creation error: "), std::string::npos) << Out;
  EXPECT_NE(Out.find("window open after the box: yes"), std::string::npos) << Out;
  // It keeps room to build the box, so the box shows; failing that, it would have to say so.
  EXPECT_NE(Out.find("box shown: yes"), std::string::npos) << Out;
}

// deadlock-demo's command line: help, bad usage, and trace files that cannot be written, all
// told before a window opens (so none is needed here).
struct TDemoUsage {
  const char* Name;
  std::vector<std::string> Args;
  int ExitCode;
  const char* Says;  // the first line of the output
};

void PrintTo(const TDemoUsage& Case, std::ostream* Out) { *Out << Case.Name; }

class DemoUsage : public testing::TestWithParam<TDemoUsage> {};

TEST_P(DemoUsage, IsToldBeforeAnyWindowOpens) {
  std::vector<std::string> Argv{"/usr/bin/env",   "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY",
                                DEADLOCK_DEMO_EXE};
  Argv.insert(Argv.end(), GetParam().Args.begin(), GetParam().Args.end());
  ChildProcess Child(Argv, /*MergeStderr=*/true);
  const auto Status = Child.WaitForExit(30s);
  ASSERT_TRUE(Status && WIFEXITED(*Status)) << Child.Output();
  EXPECT_EQ(WEXITSTATUS(*Status), GetParam().ExitCode) << Child.Output();
  EXPECT_EQ(Child.Output().substr(0, Child.Output().find('\n')), GetParam().Says) << Child.Output();
  if (GetParam().ExitCode == 0)
    EXPECT_NE(Child.Output().find("usage: deadlock-demo"), std::string::npos) << Child.Output();
  else
    EXPECT_EQ(Child.Output(), std::string(GetParam().Says) + "\n")
        << "one line, not the usage after it";
  EXPECT_NE(::access("-", F_OK), 0) << "no file named '-'";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DemoUsage,
    testing::Values(
        TDemoUsage{
            "Help", {"--help"}, 0, "usage: deadlock-demo [--explain] [--trace FILE] [--no-window]"},
        TDemoUsage{"Unknown",
                   {"--bogus"},
                   2,
                   "deadlock-demo: '--bogus' is not an argument deadlock-demo takes (see --help)"},
        TDemoUsage{
            "TraceWithoutFile", {"--trace"}, 2, "deadlock-demo: --trace needs a FILE (see --help)"},
        TDemoUsage{"TraceEmpty",
                   {"--trace", ""},
                   2,
                   "deadlock-demo: --trace: the file name is empty (see --help)"},
        TDemoUsage{"TraceDash",
                   {"--trace=-"},
                   2,
                   "deadlock-demo: --trace: standard output is not supported; name a file "
                   "(./- for a file named '-') (see --help)"},
        TDemoUsage{"TraceFolder",
                   {"--explain", "--trace", "/tmp"},
                   2,
                   "deadlock-demo: --trace: cannot write to /tmp: Is a directory (see --help)"},
        TDemoUsage{"TraceMissingFolder",
                   {"--trace", "/nonexistent-folder/t.json"},
                   2,
                   "deadlock-demo: --trace: cannot write to /nonexistent-folder/t.json: "
                   "No such file or directory (see --help)"}),
    [](const testing::TestParamInfo<TDemoUsage>& Info) { return std::string(Info.param.Name); });
// Fault: Qt only warned that its thread could not start, and the program went on to wait for it
// (deadlock-demo under a 100 MB limit waited for ever for its D-Bus thread).
TEST(WindowThreadCreation, AThreadOfQtsThatCannotStartEndsTheProgramInOneLine) {
  if (kUnderASanitizer) GTEST_SKIP() << kNoLimitUnderASanitizer;
  ChildProcess Child({WINDOW_SCENARIO_EXE, "qt-thread-fails"}, /*MergeStderr=*/true);
  const auto Status = Child.WaitForExit(60s);
  ASSERT_TRUE(Status.has_value()) << "the program did not end: " << Child.Output();
  const std::string& Out = Child.Output();
  EXPECT_TRUE(WIFEXITED(*Status) && WEXITSTATUS(*Status) == 1)
      << "status " << *Status << ": " << Out;
  // Its last words (Qt may have warned of other things before).
  const std::string Line =
      "window_scenario: Qt cannot start a thread of its own: Resource temporarily unavailable\n";
  EXPECT_TRUE(Out.size() >= Line.size() &&
              Out.compare(Out.size() - Line.size(), Line.size(), Line) == 0)
      << Out;
}

// Fault: the first paint, with no room for its pixels, crashed inside Qt (deadlock-lab under a
// 111 MB limit, from the lab's first ProcessMessages).
TEST(WindowThreadCreation, TheFirstShowingWithNoAddressSpaceLeftShowsTheWindow) {
  if (kUnderASanitizer) GTEST_SKIP() << kNoLimitUnderASanitizer;
  ChildProcess Child({WINDOW_SCENARIO_EXE, "show-with-no-room"}, /*MergeStderr=*/true);
  const auto Status = Child.WaitForExit(60s);
  ASSERT_TRUE(Status.has_value()) << "the program did not end: " << Child.Output();
  const std::string& Out = Child.Output();
  EXPECT_TRUE(WIFEXITED(*Status) && WEXITSTATUS(*Status) == 0)
      << "status " << *Status << ": " << Out;
  EXPECT_NE(Out.find("window shown: yes"), std::string::npos) << Out;
}

// deadlock-demo itself, started where no display can be opened.
struct TNoDisplay {
  const char* Name;
  std::vector<std::string> Environment;  // for env(1): -u NAME or NAME=VALUE
  const char* Says;
};

void PrintTo(const TNoDisplay& Case, std::ostream* Out) { *Out << Case.Name; }

class WindowWithoutDisplay : public testing::TestWithParam<TNoDisplay> {};

TEST_P(WindowWithoutDisplay, SaysSoInOneLineAndPointsToTheLab) {
  char RuntimeDir[] = "/tmp/window_test.XXXXXX";  // the Wayland client library wants one
  ASSERT_NE(::mkdtemp(RuntimeDir), nullptr);
  std::vector<std::string> Argv{"/usr/bin/env",     "-u",
                                "QT_QPA_PLATFORM",  "-u",
                                "DISPLAY",          "-u",
                                "WAYLAND_DISPLAY",  "-u",
                                "XDG_SESSION_TYPE", std::string("XDG_RUNTIME_DIR=") + RuntimeDir};
  Argv.insert(Argv.end(), GetParam().Environment.begin(), GetParam().Environment.end());
  Argv.push_back(DEADLOCK_DEMO_EXE);
  ChildProcess Child(Argv, /*MergeStderr=*/true);
  const auto Status = Child.WaitForExit(30s);
  ::rmdir(RuntimeDir);
  ASSERT_TRUE(Status.has_value()) << "deadlock-demo did not end: " << Child.Output();
  const std::string& Out = Child.Output();
  EXPECT_TRUE(WIFEXITED(*Status) && WEXITSTATUS(*Status) == 1)
      << "status " << *Status << ": " << Out;
  const std::string Expected = std::string("deadlock-demo: ") + GetParam().Says +
                               "; run deadlock-lab --kind plain --order source-first to see it "
                               "headless\n";
  EXPECT_EQ(Out, Expected) << "one line, and nothing of Qt's";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WindowWithoutDisplay,
    testing::Values(
        TNoDisplay{"NoServer", {"DISPLAY=:999"}, "cannot open the X display \":999\""},
        TNoDisplay{
            "Garbage", {"DISPLAY=not a display!"}, "cannot open the X display \"not a display!\""},
        TNoDisplay{"NoneSet", {}, "no display is set (neither DISPLAY nor WAYLAND_DISPLAY)"},
        TNoDisplay{"NoCompositor",
                   {"QT_QPA_PLATFORM=wayland", "WAYLAND_DISPLAY=window-test-none"},
                   "cannot open the Wayland display \"window-test-none\""},
        TNoDisplay{"OnlyWaylandSetAndNoCompositor",
                   {"WAYLAND_DISPLAY=window-test-none"},
                   "cannot open the Wayland display \"window-test-none\""},
        // The Wayland client library would add a complaint of its own.
        TNoDisplay{"OnlyWaylandSetAndNoRuntimeDir",
                   {"WAYLAND_DISPLAY=window-test-none", "XDG_RUNTIME_DIR="},
                   "cannot open the Wayland display \"window-test-none\" (XDG_RUNTIME_DIR is not "
                   "set)"}),
    [](const testing::TestParamInfo<TNoDisplay>& Info) { return std::string(Info.param.Name); });

}  // namespace
