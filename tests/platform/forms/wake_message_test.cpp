// The message loop's wake-up: every request queued while the loop sleeps in the dispatcher wakes
// it through the posted wake-up message, with no timer turning the loop to hide a lost one.
#include <gtest/gtest.h>

#include <QTimer>
#include <chrono>

#include "platform/forms/Forms.h"
#include "safesync/Diagnostics.h"
#include "safesync/MainThread.h"
#include "safesync/SyncQueue.h"
#include "support/TestThreads.h"
#include "support/ThreadStates.h"

using namespace safesync;

using namespace std::chrono_literals;

namespace {

constexpr auto kDeadline = 10s;

// Fault: a wake-up hook whose "message already posted" flag is inverted, so that every other
// wake-up is lost and the loop sleeps on with a request queued. Each request here is queued
// only once the main thread sleeps outside any pass, so only the wake-up message can run it.
TEST(WakeUpMessage, EveryRequestQueuedWhileTheLoopSleepsWakesIt) {
  constexpr int kRounds = 6;
  Application->Initialize();
  TForm* Form = nullptr;
  Application->CreateForm(Form);
  const unsigned long MainTid = CurrentThreadId();

  int Runs = 0;
  TCall Record{[&] { ++Runs; }};
  TCall Close{[&] {
    if (Form != nullptr) Form->close();
  }};
  // Asleep and in no pass; after Run, in the WaitFor below, runs what a lost wake-up left.
  auto MainSleepsOutsideAPass = [&] {
    if (!IsAsleep(MainTid)) return false;
    for (const TMainFrame& Frame : SnapshotMainThread().Frames)
      if (Frame.Kind == TMainFrame::TKind::Pass) return false;
    return IsAsleep(MainTid);
  };
  auto* Worker = new TFnThread([&](TFnThread& Self) {
    for (int I = 0; I < kRounds; ++I) {
      PollUntil(MainSleepsOutsideAPass, kDeadline);
      Self.Synchronize(Record.Method());
    }
    Self.Synchronize(Close.Method());
  });

  bool TimedOut = false;
  QTimer::singleShot(0, Form, [&] { Worker->Resume(); });
  QTimer::singleShot(kDeadline, Form, [&] {
    TimedOut = true;
    Form->close();
  });
  Application->Run();

  EXPECT_FALSE(TimedOut) << "a wake-up was lost: the loop slept on with a request queued";
  EXPECT_EQ(Runs, kRounds);
  (void)Worker->WaitFor();  // after a lost wake-up, what is left runs here
  Worker->Free();
}

}  // namespace
