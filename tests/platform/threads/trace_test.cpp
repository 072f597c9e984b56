// The trace rings: bounded, counting what they drop, readable while their owners write, and a
// synchronized call's life recorded in order across the worker and the main thread; and what
// the trace tells of a wait on the main thread: which slice ended by what.
#include "safesync/Trace.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <thread>

#include "safesync/MainThread.h"
#include "support/TestThreads.h"

using namespace safesync;

namespace {

class TraceTest : public testing::Test {
 protected:
  void SetUp() override {
    ResetTrace();
    StartTracing();
  }
  void TearDown() override {
    StopTracing();
    ResetTrace();
  }
};

const TTraceRing* RingOf(const TTraceSnapshot& S, unsigned long SystemThreadId) {
  for (const TTraceRing& R : S.Rings)
    if (R.SystemThreadId == SystemThreadId) return &R;
  return nullptr;
}

TEST_F(TraceTest, ARingKeepsItsLastRecordsInOrderAndCountsTheOverwrittenOnes) {
  constexpr std::uint64_t kRecords = 3 * kWorkerRingEvents + 7;
  unsigned long Writer = 0;
  std::thread([&] {
    Writer = CurrentThreadId();
    for (std::uint64_t I = 0; I < kRecords; ++I) TraceRecord(TTraceEvent::LoopTurn, nullptr, I);
  }).join();
  const TTraceSnapshot S = TraceSnapshot();
  const TTraceRing* Ring = RingOf(S, Writer);
  ASSERT_NE(Ring, nullptr);
  EXPECT_TRUE(Ring->Retired) << "its thread has ended";
  ASSERT_EQ(Ring->Records.size(), kWorkerRingEvents);
  EXPECT_EQ(Ring->Dropped, kRecords - kWorkerRingEvents);
  for (std::size_t I = 0; I < Ring->Records.size(); ++I) {
    EXPECT_EQ(Ring->Records[I].A, kRecords - kWorkerRingEvents + I) << "at " << I;
  }
}

TEST_F(TraceTest, RetiredRingsAreBoundedAndTheOldestGoFirst) {
  constexpr std::size_t kExtra = 5;
  for (std::size_t I = 0; I < kMaxRetiredRings + kExtra; ++I) {
    std::thread([I] { TraceRecord(TTraceEvent::LoopTurn, nullptr, I); }).join();
  }
  const TTraceSnapshot S = TraceSnapshot(TRetiredRings::Drop);
  std::size_t Retired = 0;
  std::uint64_t Oldest = ~0ULL;
  for (const TTraceRing& R : S.Rings) {
    if (!R.Retired) continue;
    ++Retired;
    ASSERT_EQ(R.Records.size(), 1u);
    Oldest = std::min(Oldest, R.Records[0].A);
  }
  EXPECT_EQ(Retired, kMaxRetiredRings);
  EXPECT_EQ(S.RetiredRingsDropped, kExtra);
  EXPECT_EQ(Oldest, kExtra) << "the first rings retired were the ones dropped";
  for (const TTraceRing& R : TraceSnapshot().Rings) EXPECT_FALSE(R.Retired) << "dropped once read";

  // A thread to come gets one of the dropped rings again: it holds nothing of its last owner.
  unsigned long Newcomer = 0;
  std::thread([&] {
    Newcomer = CurrentThreadId();
    TraceRecord(TTraceEvent::SleepStarted, nullptr, 42);
  }).join();
  const TTraceSnapshot After = TraceSnapshot();
  const TTraceRing* Ring = RingOf(After, Newcomer);
  ASSERT_NE(Ring, nullptr);
  ASSERT_EQ(Ring->Records.size(), 1u);
  EXPECT_EQ(Ring->Records[0].A, 42u);
  EXPECT_EQ(Ring->Dropped, 0u);
  EXPECT_EQ(Ring->Owner, nullptr);
  EXPECT_TRUE(Ring->Name.empty());
}

// The reader copies while the writer wraps its ring many times over: every record it keeps must
// be whole (its fields written together), in order, and with what it drops accounts for every
// record written before the copy.
TEST_F(TraceTest, AConcurrentCopyHoldsOnlyWholeRecordsInOrder) {
  constexpr std::uint64_t kRecords = 200 * kWorkerRingEvents;
  std::atomic<unsigned long> Writer{0};
  std::atomic<bool> Done{false};
  std::latch Go(2);
  std::thread Write([&] {
    Writer = CurrentThreadId();
    TraceRecord(TTraceEvent::LoopTurn, nullptr, 0, ~0ULL);
    Go.arrive_and_wait();
    for (std::uint64_t I = 1; I < kRecords; ++I) {
      TraceRecord(TTraceEvent::LoopTurn, reinterpret_cast<const TThread*>(I), I, ~I);
    }
    Done = true;
  });
  Go.arrive_and_wait();
  int Copies = 0;
  std::size_t Kept = 0;
  while (!Done || Copies == 0) {
    const TTraceSnapshot S = TraceSnapshot();
    const TTraceRing* Ring = RingOf(S, Writer);
    ASSERT_NE(Ring, nullptr);
    ++Copies;
    Kept += Ring->Records.size();
    for (std::size_t I = 0; I < Ring->Records.size(); ++I) {
      const TTraceRecord& R = Ring->Records[I];
      ASSERT_EQ(R.B, ~R.A) << "a torn record";
      if (R.A > 0) {
        ASSERT_EQ(R.Thread, reinterpret_cast<const TThread*>(R.A)) << "a torn record";
      }
      if (I > 0) {
        ASSERT_GT(R.A, Ring->Records[I - 1].A) << "out of order";
      }
    }
    if (!Ring->Records.empty()) {
      EXPECT_GE(Ring->Dropped + Ring->Records.size(), Ring->Records.back().A + 1)
          << "every record up to the last one kept is either kept or counted as dropped";
    }
  }
  Write.join();
  const TTraceSnapshot Last = TraceSnapshot();
  const TTraceRing* Ring = RingOf(Last, Writer);
  ASSERT_NE(Ring, nullptr);
  EXPECT_EQ(Ring->Dropped + Ring->Records.size(), kRecords);
  EXPECT_EQ(Ring->Records.back().A, kRecords - 1);
  EXPECT_GT(Kept, 0u);
  RecordProperty("copies", Copies);
}

std::vector<TTraceRecord> OfEvents(const TTraceSnapshot& S, std::uint64_t Request) {
  std::vector<TTraceRecord> Out;
  for (const TTraceRing& R : S.Rings)
    for (const TTraceRecord& Record : R.Records) {
      const bool AboutRequests = Record.Event >= TTraceEvent::RequestQueued &&
                                 Record.Event <= TTraceEvent::RequestReleased;
      if (AboutRequests && Record.A == Request) Out.push_back(Record);
    }
  std::sort(Out.begin(), Out.end(),
            [](const TTraceRecord& X, const TTraceRecord& Y) { return X.TimeNs < Y.TimeNs; });
  return Out;
}

TEST_F(TraceTest, ASynchronizedCallLeavesItsLifeInOrderOnTheWorkerAndTheMainThread) {
  TCall Nothing{[] {}};
  auto* Worker = new TFnThread([&](TFnThread& Self) { Self.Synchronize(Nothing.Method()); });
  NameTracedThread(Worker, "the worker");
  Worker->Resume();
  (void)Worker->WaitFor();
  const TThread* const Identity = Worker;
  Worker->Free();

  const TTraceSnapshot S = TraceSnapshot();
  const TTraceRing* WorkerRing = nullptr;
  for (const TTraceRing& R : S.Rings)
    if (R.Owner == Identity) WorkerRing = &R;
  ASSERT_NE(WorkerRing, nullptr);
  EXPECT_EQ(WorkerRing->Name, "the worker");
  std::vector<TTraceEvent> Life;
  for (const TTraceRecord& R : WorkerRing->Records) Life.push_back(R.Event);
  EXPECT_EQ(Life, (std::vector{TTraceEvent::ThreadStarted, TTraceEvent::RequestQueued,
                               TTraceEvent::RequestReleased, TTraceEvent::ThreadEnded}));

  const std::uint64_t Id = WorkerRing->Records[1].A;
  ASSERT_NE(Id, 0u);
  const std::vector<TTraceRecord> Request = OfEvents(S, Id);
  std::vector<TTraceEvent> Order;
  for (const TTraceRecord& R : Request) Order.push_back(R.Event);
  EXPECT_EQ(Order, (std::vector{TTraceEvent::RequestQueued, TTraceEvent::RequestTaken,
                                TTraceEvent::RequestStarted, TTraceEvent::RequestFinished,
                                TTraceEvent::RequestReleased}));
  ASSERT_EQ(Request.size(), 5u);
  EXPECT_EQ(Request[1].B & 0xffffffff, 1u) << "position 1 of its batch";
  EXPECT_EQ(Request[2].B, Request[1].B) << "started in the pass that took it";
}

// The main thread's records of `Event` about `Thread`.
std::vector<TTraceRecord> MainRecordsOf(const TTraceSnapshot& S, TTraceEvent Event,
                                        const TThread* Thread) {
  std::vector<TTraceRecord> Out;
  for (const TTraceRing& R : S.Rings)
    if (R.MainThread)
      for (const TTraceRecord& Record : R.Records)
        if (Record.Event == Event && Record.Thread == Thread) Out.push_back(Record);
  return Out;
}

// A thread that, once it ends (never resumed, so without Execute), holds back its OnTerminate
// request until the main thread, which frees it, has started a wait slice for it: the request
// then arrives while that wait is on.
class TEndingIntoTheWait : public TThread {
 public:
  TEndingIntoTheWait() : TThread(true) {}
  bool SawTheWait = false;

 protected:
  void Execute() override {}
  void DoTerminate() override {
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!SawTheWait && std::chrono::steady_clock::now() < Deadline) {
      SawTheWait = !MainRecordsOf(TraceSnapshot(), TTraceEvent::WaitSliceStarted, this).empty();
      if (!SawTheWait) std::this_thread::yield();
    }
    TThread::DoTerminate();
  }
};

// Fault: Free of a never-resumed thread on the main thread not woken by the thread's own
// OnTerminate request, which then runs only when the 1000 ms wait slice has run out: the right
// result, a second late. Told by how the slice ended, not by how long it took.
TEST_F(TraceTest, FreeOfANeverResumedThreadIsWokenByItsOwnOnTerminateNotByItsTimeOut) {
  auto* Thread = new TEndingIntoTheWait;
  const TThread* const Identity = Thread;
  int Ran = 0;
  bool SawTheWait = false;
  TCall OnTerminate{[&] {
    SawTheWait = Thread->SawTheWait;
    ++Ran;
  }};
  Thread->OnTerminate = OnTerminate.Method();
  Thread->Free();  // on the main thread: runs the OnTerminate request itself
  EXPECT_EQ(Ran, 1);
  ASSERT_TRUE(SawTheWait) << "the request came before the wait: the test arranged nothing";

  const std::vector<TTraceRecord> Ends =
      MainRecordsOf(TraceSnapshot(), TTraceEvent::WaitSliceEnded, Identity);
  ASSERT_FALSE(Ends.empty());
  for (const TTraceRecord& End : Ends) {
    EXPECT_NE(End.B, static_cast<std::uint64_t>(TTraceWaitEnd::TimedOut))
        << "slice " << End.A << " ran out instead of being woken";
  }
  EXPECT_EQ(Ends.front().B, static_cast<std::uint64_t>(TTraceWaitEnd::SyncEventSet))
      << "the first slice ends by the request";
}

}  // namespace
