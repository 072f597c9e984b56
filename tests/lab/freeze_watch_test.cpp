// TFreezeWatch in the program's own process: options it cannot honour refused in one line with
// nothing started, SIGQUIT left alone unless asked for, its heartbeat, and the names of threads
// made before it. A freeze itself is watched in a child: tests/watch_consumer (freeze_watch_child
// here, package.watch_consumer_installed against the installed package).
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "platform/threads/DiagnosticsInternals.h"
#include "safesync/SyncQueue.h"
#include "safesync/watch/FreezeWatch.h"
#include "support/TestThreads.h"
#include "watch/ThreadRoster.h"

using namespace safesync;
using namespace std::chrono_literals;

namespace {

// The SIGQUIT action now, without changing it.
void (*QuitHandler())(int) {
  struct sigaction Now {};
  ::sigaction(SIGQUIT, nullptr, &Now);
  return Now.sa_handler;
}

// Whether a watcher of thread lives is installed, without changing it.
bool WatcherInstalled() {
  const auto Previous = diagnostics_internal::SetThreadWatcher(nullptr);
  diagnostics_internal::SetThreadWatcher(Previous);
  return Previous != nullptr;
}

struct TRefusedCase {
  const char* Name;
  TFreezeWatchOptions Options;
  const char* Says;  // a part of the one line
};

void PrintTo(const TRefusedCase& Case, std::ostream* Os) { *Os << Case.Name; }

class FreezeWatchRefuses : public testing::TestWithParam<TRefusedCase> {};

TEST_P(FreezeWatchRefuses, InOneLineAndStartsNothing) {
  TFreezeWatchOptions Options = GetParam().Options;
  Options.DumpOnSigquit = true;  // would take the signal, were it made
  const auto Before = QuitHandler();
  try {
    TFreezeWatch Watch(Options);
    FAIL() << "made with options it cannot honour";
  } catch (const std::invalid_argument& E) {
    const std::string Line = E.what();
    EXPECT_EQ(Line.find('\n'), std::string::npos) << Line;
    EXPECT_NE(Line.find(GetParam().Says), std::string::npos) << Line;
  }
  EXPECT_EQ(QuitHandler(), Before);
  EXPECT_FALSE(WatcherInstalled());
}

const std::string NoFolder = "/nonexistent-folder-of-the-freeze-watch-test/trace.json";

INSTANTIATE_TEST_SUITE_P(
    Options, FreezeWatchRefuses,
    testing::Values(TRefusedCase{"WatchdogTooShort", {.Watchdog = 5ms}, "at least 10 ms"},
                    TRefusedCase{"TraceIntoAFolder", {.TracePath = "/tmp"}, "TracePath"},
                    TRefusedCase{"TraceIntoAMissingFolder", {.TracePath = NoFolder}, "TracePath"}),
    [](const auto& Info) { return std::string(Info.param.Name); });

TEST(FreezeWatch, TakesSigquitOnlyWhenAskedAndPutsItBack) {
  const auto Before = QuitHandler();
  {
    TFreezeWatch Watch;
    EXPECT_EQ(QuitHandler(), Before) << "a library took SIGQUIT by default";
    EXPECT_TRUE(WatcherInstalled());
  }
  {
    TFreezeWatch Watch({.DumpOnSigquit = true});
    EXPECT_NE(QuitHandler(), Before);
  }
  EXPECT_EQ(QuitHandler(), Before);
  EXPECT_FALSE(WatcherInstalled());
}

TEST(FreezeWatch, WriteTraceWithoutATracePathSaysSo) {
  TFreezeWatch Watch;
  std::string Why;
  EXPECT_FALSE(Watch.WriteTrace(Why));
  EXPECT_NE(Why.find("TracePath"), std::string::npos) << Why;
}

TEST(FreezeWatch, WritesTheTraceOnDemand) {
  const std::string Path = testing::TempDir() + "freeze_watch_test_trace.json";
  std::filesystem::remove(Path);
  TFreezeWatch Watch({.TracePath = Path});
  std::string Why;
  ASSERT_TRUE(Watch.WriteTrace(Why)) << Why;
  EXPECT_GT(std::filesystem::file_size(Path), 0U);
  std::filesystem::remove(Path);
}

// The default heartbeat: it must move as the main thread enters the machinery from outside and
// leaves it again, and stand still for the nested passes and waits of a main thread that stays
// inside (or a frozen main thread, whose inner waits keep running passes, would look alive).
TEST(FreezeWatch, HeartbeatMovesOnlyAtTheOutermostFrame) {
  const unsigned long Start = diagnostics_internal::OutermostFrameChanges();
  unsigned long InOuter = 0, InNested = 0;
  TCall Inner{[&] { InNested = diagnostics_internal::OutermostFrameChanges(); }};
  TFnThread* Nested = MakeSynchronizingThread(Inner);
  TCall Outer{[&] {
    InOuter = diagnostics_internal::OutermostFrameChanges();
    Nested->Resume();
    (void)Nested->WaitFor();  // runs Nested's request in a pass of its own, inside this one
  }};
  TFnThread* Source = MakeSynchronizingThread(Outer);
  Source->Resume();
  ASSERT_TRUE(WaitUntilQueued(1, 10s));
  (void)CheckSynchronize();  // runs Outer, and within it Nested's request
  (void)Source->WaitFor();
  Source->Free();
  Nested->Free();
  const unsigned long End = diagnostics_internal::OutermostFrameChanges();
  EXPECT_GT(InOuter, Start);
  EXPECT_EQ(InNested, InOuter);
  EXPECT_GT(End, InNested);
  // Odd inside, even outside: the watch tells an idle main thread by it.
  EXPECT_EQ(Start % 2, 0U);
  EXPECT_EQ(InOuter % 2, 1U);
  EXPECT_EQ(End % 2, 0U);
}

TEST(FreezeWatch, NamesAThreadMadeBeforeItOnceItStarts) {
  std::string Seen;
  auto* Early = new TFnThread(
      [&Seen](TFnThread& Self) { Seen = watch_internal::ThreadRoster().NameOf(&Self); });
  Early->SetName("made early");
  {
    TFreezeWatch Watch;
    Early->Resume();
    (void)Early->WaitFor();
  }
  Early->Free();
  EXPECT_EQ(Seen, "made early");
}

}  // namespace
