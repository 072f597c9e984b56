// The trace model's counts and coverage from hand-made rings: a trace that starts in the middle
// of a run never shows a count below zero, and a trace whose rings lost records says from when
// on it is complete.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "watch/TraceModel.h"

using namespace safesync;

namespace {

// A made-up address that serves only as an identity: no thread object lies behind it, so it must
// never be dereferenced.
const TThread* const Worker = reinterpret_cast<const TThread*>(0x1000);

// Each record names Worker as its thread, even one put into the main ring; what A and B hold
// depends on the event.
TTraceRecord At(std::uint64_t Ns, TTraceEvent Event, std::uint64_t A = 0, std::uint64_t B = 0) {
  return {Ns, Event, Worker, A, B};
}

// The main ring has no owner and an empty name, while the other belongs to Worker. Dropped left at
// 0 stands for a ring that still holds everything it recorded.
TTraceRing Ring(bool Main, std::vector<TTraceRecord> Records, std::uint64_t Dropped = 0) {
  TTraceRing R;
  R.SystemThreadId = Main ? 100 : 101;
  R.MainThread = Main;
  R.Owner = Main ? nullptr : Worker;
  R.Name = std::string(Main ? "" : "w");  // moved in: GCC 12 at -O3 warns falsely on = "w"
  R.Dropped = Dropped;
  R.Records = std::move(Records);
  return R;
}

// The result refers into M.Counters, so M has to outlive it.
const TTraceCounter& CounterOf(const TTraceModel& M, const std::string& Name) {
  auto It = std::find_if(M.Counters.begin(), M.Counters.end(),
                         [&](const TTraceCounter& C) { return C.Name == Name; });
  EXPECT_NE(It, M.Counters.end()) << Name;
  return *It;
}

std::vector<long> Values(const TTraceCounter& C) {
  std::vector<long> V;
  for (const auto& P : C.Points) V.push_back(P.second);
  return V;
}

TEST(TraceModel, ACountThatStartsBeforeTheTraceIsRaisedToNeverGoBelowZero) {
  TTraceSnapshot S;
  S.TakenAtNs = 100;
  // Request 1 was queued before the oldest record kept; request 2 is queued and taken in view.
  S.Rings.push_back(Ring(true, {At(10, TTraceEvent::PassStarted, 1, 1),
                                At(11, TTraceEvent::RequestTaken, 1, 1ULL << 32 | 1),
                                At(30, TTraceEvent::PassStarted, 2, 1),
                                At(31, TTraceEvent::RequestTaken, 2, 2ULL << 32 | 1)}));
  // This record sits in another ring, yet its time puts it between the two takings, so the count
  // comes out right only if the rings are merged by time.
  S.Rings.push_back(Ring(false, {At(20, TTraceEvent::RequestQueued, 2)}));
  const TTraceModel M = BuildTraceModel(S);
  // Counted from zero the steps would give -1 at 11, 0 at 20 and -1 at 31; raising them all by the
  // lowest, 1, gives 0, 1, 0.
  EXPECT_EQ(Values(CounterOf(M, "queue length")), (std::vector<long>{0, 1, 0}));
  EXPECT_EQ(CounterOf(M, "queue length").Points.front().first, 11U);
}

TEST(TraceModel, FlowsStartAndEndWhereTheirSlicesStart) {
  TTraceSnapshot S;
  S.TakenAtNs = 100;
  S.Rings.push_back(Ring(
      true,
      {At(30, TTraceEvent::PassStarted, 1, 1), At(31, TTraceEvent::RequestTaken, 7, 1ULL << 32 | 1),
       At(32, TTraceEvent::RequestStarted, 7, 1ULL << 32 | 1),
       At(40, TTraceEvent::RequestFinished, 7), At(41, TTraceEvent::PassEnded, 1, 1)}));
  S.Rings.push_back(Ring(
      false, {At(20, TTraceEvent::RequestQueued, 7), At(45, TTraceEvent::RequestReleased, 7)}));
  const TTraceModel M = BuildTraceModel(S);
  // An assertion that stops the test, since the next line reads the first element.
  ASSERT_EQ(M.Flows.size(), 1U);
  const TTraceFlow& F = M.Flows[0];
  // Track and start must match in the same slice; a slice that merely spans the time does not
  // count.
  auto StartsThere = [&](std::size_t Track, std::uint64_t Ns) {
    return std::any_of(M.Slices.begin(), M.Slices.end(),
                       [&](const TTraceSlice& X) { return X.Track == Track && X.StartNs == Ns; });
  };
  EXPECT_TRUE(StartsThere(F.FromTrack, F.FromNs)) << F.FromNs;
  EXPECT_TRUE(StartsThere(F.ToTrack, F.ToNs)) << F.ToNs;
  // The taking at 31 and the start at 32 are kept one nanosecond apart so that this check can tell
  // them from each other.
  EXPECT_EQ(F.ToNs, 32U) << "the run of the request, not its taking";
  EXPECT_TRUE(M.Coverage.Complete());
  EXPECT_EQ(CoverageNote(M.Coverage), "");
}

TEST(TraceModel, ARingThatLostRecordsIsCompleteOnlyFromItsOldestRecordKept) {
  TTraceSnapshot S;
  S.TakenAtNs = 2'000'000'000;
  S.Rings.push_back(Ring(true, {At(500'000'000, TTraceEvent::LoopTurn, 1)}, 40));
  S.Rings.push_back(Ring(false, {At(100'000'000, TTraceEvent::ThreadStarted)}));
  const TTraceModel M = BuildTraceModel(S);
  EXPECT_FALSE(M.Coverage.Complete());
  EXPECT_EQ(M.Coverage.RecordsDropped, 40U);
  EXPECT_EQ(M.Coverage.FirstNs, 100'000'000U);
  // The later of the two rings' starts to be relied on: the main ring lost records before 500 ms,
  // while the worker's lost none.
  EXPECT_EQ(M.Coverage.CompleteFromNs, 500'000'000U);
  // 2.000 s less 0.500 s gives the complete 1.500 s; 0.500 s less 0.100 s gives the partial 0.400
  // s.
  EXPECT_EQ(CoverageNote(M.Coverage),
            "the trace's rings were full: it dropped 40 record(s); it covers the last 1.500 s "
            "completely, and 0.400 s before that in part");
}

}  // namespace
