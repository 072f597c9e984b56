// The watchdog's verdict: frozen only when a WaitFor waits for a thread whose own request is held
// in an enclosing batch, or is running in an enclosing pass; a main thread that is merely away
// for long is not frozen.
#include "watch/Watchdog.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "support/ChildProcess.h"
#include "support/TestThreads.h"

using namespace safesync;

using namespace std::chrono_literals;

namespace {

// Stand-ins for thread identities: the verdict only compares them.
const TThread* const A = reinterpret_cast<const TThread*>(0x1000);
const TThread* const B = reinterpret_cast<const TThread*>(0x2000);
const TThread* const C = reinterpret_cast<const TThread*>(0x3000);
const TThread* const D = reinterpret_cast<const TThread*>(0x4000);

TMainFrame Pass(std::vector<const TThread*> Batch, std::size_t Running, std::uint64_t Number = 1) {
  TMainFrame F;
  F.Kind = TMainFrame::TKind::Pass;
  F.Pass = Number;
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

using TKind = TStuckWait::TKind;

struct TPictureCase {
  const char* Name;
  std::vector<TMainFrame> Frames;
  std::optional<TKind> Stuck;  // the kind of the stuck wait; none when the wait can end
};

void PrintTo(const TPictureCase& Case, std::ostream* Os) { *Os << Case.Name; }

class WatchdogVerdict : public testing::TestWithParam<TPictureCase> {};

TEST_P(WatchdogVerdict, StuckOnlyWhenTheAwaitedRequestIsHeldOrRunsInAnEnclosingPass) {
  TMainThreadPicture Picture;
  Picture.Frames = GetParam().Frames;
  const std::vector<TStuckWait> Stuck = FindStuckWaits(Picture);
  ASSERT_EQ(!Stuck.empty(), GetParam().Stuck.has_value());
  if (!Stuck.empty()) {
    EXPECT_EQ(Stuck[0].Kind, *GetParam().Stuck);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Pictures, WatchdogVerdict,
    testing::Values(
        TPictureCase{"HeldLaterInTheSameBatch", {Pass({B, A}, 0), WaitFor(A)}, TKind::Held},
        TPictureCase{"AlreadyRunEarlierInTheBatch", {Pass({A, B}, 1), WaitFor(A)}, std::nullopt},
        TPictureCase{"NotInAnyBatch", {Pass({B, C}, 0), WaitFor(A)}, std::nullopt},
        TPictureCase{"HeldInAnOuterBatch",
                     {Pass({B, C, A}, 0), WaitFor(C), Pass({C}, 0), WaitFor(A)},
                     TKind::Held},
        TPictureCase{
            "InAnInnerPassStillToRun", {Pass({B}, 0), WaitFor(A), Pass({A}, 0)}, std::nullopt},
        TPictureCase{"NoWaitAtAll", {Pass({A, B}, 0)}, std::nullopt},
        // The chain: A's method waits for C; the pass in that wait runs B's method, which waits
        // for A, whose method is the frame below.
        TPictureCase{"AwaitedMethodEnclosesTheWait",
                     {Pass({A}, 0), WaitFor(C), Pass({B}, 0), WaitFor(A)},
                     TKind::Enclosing},
        TPictureCase{
            "AwaitedMethodEnclosesTheWaitFurtherDown",
            {Pass({D, A}, 1), WaitFor(C), Pass({B}, 0), WaitFor(D), Pass({C}, 0), WaitFor(A)},
            TKind::Enclosing},
        TPictureCase{"AwaitedRanEarlierInAnEnclosingPass",
                     {Pass({A, B}, 1), WaitFor(C), Pass({D}, 0), WaitFor(A)},
                     std::nullopt},
        TPictureCase{"RunningInAnInnerPassAboveTheWait",
                     {Pass({B}, 0), WaitFor(A), Pass({A}, 0), WaitFor(C)},
                     std::nullopt}),
    [](const auto& Info) { return std::string(Info.param.Name); });

std::string Letter(const TThread* T) {
  return T == A ? "A" : T == B ? "B" : T == C ? "C" : T == D ? "D" : "?";
}

TEST(WatchdogDiagnosis, NamesTheEnclosingMethodAsItsOwnKind) {
  TFreezeDiagnosis Diagnosis;
  // The passes carry their process-wide numbers, which the diagnosis repeats as they are.
  Diagnosis.Picture.Frames = {Pass({D, A}, 1, 7), WaitFor(C), Pass({B}, 0, 9), WaitFor(A)};
  Diagnosis.Stuck = FindStuckWaits(Diagnosis.Picture);
  const std::string Text = DescribeFreeze(Diagnosis, &Letter);
  EXPECT_NE(Text.find("WaitFor(A): waits for a thread whose own method is an enclosing frame: "
                      "that thread's request is the one running at position 2 of the batch of "
                      "pass 7"),
            std::string::npos)
      << Text;
  const nlohmann::ordered_json Json = FreezeJson(Diagnosis, &Letter);
  ASSERT_EQ(Json["stuck_waits"].size(), 1U) << Json.dump();
  const auto& Stuck = Json["stuck_waits"][0];
  EXPECT_EQ(Stuck["kind"], "awaited_method_encloses_wait");
  EXPECT_EQ(Stuck["awaited"], "A");
  EXPECT_EQ(Stuck["running_in_pass"], 7);
  EXPECT_EQ(Stuck["running_position"], 2);
  EXPECT_EQ(Json["frames"][0]["pass"], 7);
  EXPECT_EQ(Json["frames"][2]["pass"], 9);
}

TEST(WatchdogDiagnosis, AChainOfRealSafeThreadsFreezesAsAnEnclosingMethod) {
  ChildProcess Chain({CHAIN_SCENARIO_EXE});
  const auto Status = Chain.WaitForExit(60s);
  ASSERT_TRUE(Status.has_value()) << Chain.Output();
  ASSERT_TRUE(WIFEXITED(*Status) && WEXITSTATUS(*Status) == 3) << Chain.Output();
  const std::string FirstLine = Chain.Output().substr(0, Chain.Output().find('\n'));
  const auto Json = nlohmann::json::parse(FirstLine, nullptr, false);
  ASSERT_FALSE(Json.is_discarded()) << Chain.Output();
  ASSERT_EQ(Json["stuck_waits"].size(), 1U) << Chain.Output();
  EXPECT_EQ(Json["stuck_waits"][0]["kind"], "awaited_method_encloses_wait") << Chain.Output();
  EXPECT_EQ(Json["stuck_waits"][0]["awaited"], "C1") << Chain.Output();
  // The outermost pass, by the number the trace gives it too (passes before it count).
  EXPECT_EQ(Json["stuck_waits"][0]["running_in_pass"], Json["frames"][0]["pass"]) << Chain.Output();
  EXPECT_EQ(Json["frames"][0]["running"], "C1") << Chain.Output();
}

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
    (void)Slow->WaitFor();
    Slow->Free();
  }
  EXPECT_FALSE(Fired);
}

}  // namespace
