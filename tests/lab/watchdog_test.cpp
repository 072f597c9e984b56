// The watchdog's verdict: frozen only when a WaitFor waits for a thread whose own request is held
// in an enclosing batch; a main thread that is merely away for long is not frozen.
#include "watch/Watchdog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "support/TestThreads.h"

using namespace std::chrono_literals;

namespace {

// Stand-ins for thread identities: the verdict only compares them.
const TThread* const A = reinterpret_cast<const TThread*>(0x1000);
const TThread* const B = reinterpret_cast<const TThread*>(0x2000);
const TThread* const C = reinterpret_cast<const TThread*>(0x3000);

TMainFrame Pass(std::vector<const TThread*> Batch, std::size_t Running) {
  TMainFrame F;
  F.Kind = TMainFrame::TKind::Pass;
  F.Batch = std::move(Batch);
  F.Running = Running;
  return F;
}

TMainFrame WaitFor(const TThread* Awaited) {
  TMainFrame F;
  F.Kind = TMainFrame::TKind::WaitFor;
  F.Awaited = Awaited;
  return F;
}

struct TPictureCase {
  const char* Name;
  std::vector<TMainFrame> Frames;
  bool Stuck;
};

void PrintTo(const TPictureCase& Case, std::ostream* Os) { *Os << Case.Name; }

class WatchdogVerdict : public testing::TestWithParam<TPictureCase> {};

TEST_P(WatchdogVerdict, StuckOnlyWhenTheAwaitedRequestIsHeldInAnEnclosingBatch) {
  TMainThreadPicture Picture;
  Picture.Frames = GetParam().Frames;
  EXPECT_EQ(!FindStuckWaits(Picture).empty(), GetParam().Stuck);
}

INSTANTIATE_TEST_SUITE_P(
    Pictures, WatchdogVerdict,
    testing::Values(
        TPictureCase{"HeldLaterInTheSameBatch", {Pass({B, A}, 0), WaitFor(A)}, true},
        TPictureCase{"AlreadyRunEarlierInTheBatch", {Pass({A, B}, 1), WaitFor(A)}, false},
        TPictureCase{"NotInAnyBatch", {Pass({B, C}, 0), WaitFor(A)}, false},
        TPictureCase{
            "HeldInAnOuterBatch", {Pass({B, C, A}, 0), WaitFor(C), Pass({C}, 0), WaitFor(A)}, true},
        TPictureCase{"InAnInnerPassStillToRun", {Pass({B}, 0), WaitFor(A), Pass({A}, 0)}, false},
        TPictureCase{"NoWaitAtAll", {Pass({A, B}, 0)}, false}),
    [](const auto& Info) { return std::string(Info.param.Name); });

TEST(Watchdog, DoesNotCallALongButMovingWaitAFreeze) {
  // The main thread sits in WaitFor, away from any loop, for several watchdog periods; the
  // thread it waits for ends by itself, so the wait can end and is no freeze.
  std::atomic<bool> Fired{false};
  {
    TWatchdog Watchdog(
        100ms, [] { return 0UL; }, [&](const TFreezeDiagnosis&) { Fired = true; });
    std::mutex Lock;
    std::condition_variable Never;
    auto* Slow = new TFnThread([&](TFnThread&) {
      std::unique_lock Guard(Lock);
      Never.wait_for(Guard, 800ms, [] { return false; });  // the long wait itself
    });
    Slow->Resume();
    Slow->WaitFor();
    Slow->Free();
  }
  EXPECT_FALSE(Fired);
}

}  // namespace
