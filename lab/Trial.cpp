#include "lab/Trial.h"

#include <unistd.h>

#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "demo/DeadlockForm.h"
#include "demo/DemoThreads.h"
#include "lab/ExitCodes.h"
#include "lab/LastWords.h"
#include "platform/threads/Diagnostics.h"
#include "platform/threads/SyncQueue.h"
#include "platform/threads/Trace.h"
#include "watch/ChromeTrace.h"
#include "watch/Watchdog.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// No gate waits for ever: an arrangement that cannot be made gives up and lets the thread go.
constexpr auto kGateDeadline = 30s;
// The period of the main thread's own timer: it ends the trial and measures stalls.
constexpr int kTickMs = 5;

// What the lab knows of every thread a click made, fed by the platform's thread and queue hooks.
// Threads are made target first, then source, pair by pair, on the main thread.
class TPairRegistry {
 public:
  void Reset(bool HoldTargets) {
    std::lock_guard Guard(FLock);
    FHoldTargets = HoldTargets;
    FThreads.clear();
    FClicks.clear();
    FPairFreed.clear();
    FPairsStarted = FPairsEnded = 0;
  }

  void BeginClick() {
    std::lock_guard Guard(FLock);
    FClicks.push_back({Clock::now(), 0, -1});
    FPairInClick = 0;
    FLastTarget = nullptr;
  }

  void Made(const TThread* Thread) {
    std::lock_guard Guard(FLock);
    const int Click = static_cast<int>(FClicks.size()) - 1;
    if (Click < 0) return;
    ++FClicks[static_cast<std::size_t>(Click)].Alive;
    if (FLastTarget == nullptr) {
      FPairFreed.push_back(0);
      FThreads[Thread] = {Click, ++FPairInClick, true, nullptr, false, FPairFreed.size() - 1};
      FLastTarget = Thread;
      return;
    }
    FThreads[Thread] = {Click, FPairInClick, false, FLastTarget, false, FPairFreed.size() - 1};
    FThreads[FLastTarget].Partner = Thread;
    FLastTarget = nullptr;
    ++FPairsStarted;
  }

  // On the thread itself, before Execute: a target waits for its own source's request.
  void Starting(const TThread* Thread) {
    std::unique_lock Guard(FLock);
    if (!FHoldTargets) return;
    auto It = FThreads.find(Thread);
    if (It == FThreads.end() || !It->second.IsTarget) return;
    const TThread* Source = It->second.Partner;
    FChanged.wait_for(Guard, kGateDeadline, [&] {
      auto S = FThreads.find(Source);
      return Source == nullptr || S == FThreads.end() || S->second.Queued;
    });
  }

  // Under the queue lock, right after a request was appended.
  void Queued(const TThread* Thread) {
    {
      std::lock_guard Guard(FLock);
      auto It = FThreads.find(Thread);
      if (It != FThreads.end()) It->second.Queued = true;
    }
    FChanged.notify_all();
  }

  void Freed(const TThread* Thread) {
    std::lock_guard Guard(FLock);
    auto It = FThreads.find(Thread);
    if (It == FThreads.end()) return;
    const TInfo Info = It->second;
    FThreads.erase(It);
    TClick& C = FClicks[static_cast<std::size_t>(Info.Click)];
    if (--C.Alive == 0)
      C.EndMs = std::chrono::duration<double, std::milli>(Clock::now() - C.Start).count();
    // A pair has ended once both of its threads are freed. (Not by looking the partner up:
    // its address may already belong to a thread of a later click.)
    if (++FPairFreed[Info.PairId] == 2) ++FPairsEnded;
  }

  std::string NameOf(const TThread* Thread) {
    std::lock_guard Guard(FLock);
    auto It = FThreads.find(Thread);
    if (It == FThreads.end()) return "an unknown thread";
    return "click " + std::to_string(It->second.Click + 1) + " pair " +
           std::to_string(It->second.Pair) + (It->second.IsTarget ? " target" : " source");
  }

  bool AllEnded() {
    std::lock_guard Guard(FLock);
    return FThreads.empty();
  }

  // How far the trial has got, without allocating: the main thread looks at it every tick,
  // memory or not.
  struct TProgress {
    long Clicks;
    long PairsEnded;
  };
  TProgress Progress() {
    std::lock_guard Guard(FLock);
    return {static_cast<long>(FClicks.size()), FPairsEnded};
  }

  TTrialResult Result() {
    std::lock_guard Guard(FLock);
    TTrialResult R;
    R.Clicks = static_cast<long>(FClicks.size());
    R.PairsStarted = FPairsStarted;
    R.PairsEnded = FPairsEnded;
    for (const TClick& C : FClicks)
      if (C.Alive == 0) R.ClickToEndMs.push_back(C.EndMs);
    return R;
  }

 private:
  struct TInfo {
    int Click;
    int Pair;
    bool IsTarget;
    const TThread* Partner;
    bool Queued;
    std::size_t PairId;  // index into FPairFreed
  };
  struct TClick {
    Clock::time_point Start;
    int Alive;
    double EndMs;
  };

  std::mutex FLock;
  std::condition_variable FChanged;
  bool FHoldTargets = false;
  std::unordered_map<const TThread*, TInfo> FThreads;  // made and not yet freed
  std::vector<TClick> FClicks;
  std::vector<int> FPairFreed;  // per pair: how many of its two threads are freed
  int FPairInClick = 0;
  const TThread* FLastTarget = nullptr;
  long FPairsStarted = 0;
  long FPairsEnded = 0;
};

TPairRegistry& Registry() {
  static auto* const R = new TPairRegistry;  // never destroyed: threads may outlive main
  return *R;
}

void WorkerEnded(const TThread* Thread) noexcept;

void ObserveThread(const TThread* Thread, TThreadEvent Event) {
  switch (Event) {
    case TThreadEvent::Made:
      Registry().Made(Thread);
      if (TraceOn()) NameTracedThread(Thread, Registry().NameOf(Thread));
      break;
    case TThreadEvent::Starting:
      Registry().Starting(Thread);
      break;
    case TThreadEvent::Ended:
      WorkerEnded(Thread);
      break;
    case TThreadEvent::Freed:
      Registry().Freed(Thread);
      break;
  }
}

void ObserveQueue(std::span<const TSyncRequest* const> Queue) {
  Registry().Queued(Queue.back()->Thread);
}

// One click, as the window's button makes it, with the lab's pair count. For the plain kind in
// source-first order the main thread then waits, before it goes back to the loop, until every
// request of the click is queued, so that the first pass takes them all as one batch.
void Click(const TLabOptions& O) {
  Registry().BeginClick();
  const bool Plain = O.Kind == TPairKind::Plain;
  if (O.Pairs == TForm1::kPairsPerClick) {
    if (Plain)
      Form1->btnDeadlockClick(Form1->btnDeadlock);
    else
      Form1->btnNoDeadlockClick(Form1->btnNoDeadlock);
  } else {
    if (Plain)
      StartPlainPairs(O.Pairs);
    else
      StartSafePairs(O.Pairs);
  }
  if (Plain && O.Order == TArrivalOrder::SourceFirst) {
    WaitUntilQueued(2 * static_cast<std::size_t>(O.Pairs), kGateDeadline);
  }
}

// The longest time the main thread stayed away from its message loop, measured as the longest
// gap between two ticks of a short timer that only the loop fires: so a figure counts the
// loop's own turn with it (up to one tick period). Ticks come from the main thread; any thread
// may read.
class TStallMeter {
 public:
  void Start() {
    FLastTick.store(NowMs());
    FLongest.store(0);
  }
  void Tick() {
    const long Now = NowMs();
    const long Gap = Now - FLastTick.exchange(Now);
    if (Gap > FLongest.load()) FLongest.store(Gap);
  }
  // With Ongoing, a stall still under way counts as well (the main thread may never come back).
  long SinceLastTickMs() const { return NowMs() - FLastTick.load(); }
  long LongestMs(bool Ongoing) const {
    const long Longest = FLongest.load();
    return Ongoing ? std::max(Longest, NowMs() - FLastTick.load()) : Longest;
  }

 private:
  static long NowMs() {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
            .count());
  }
  std::atomic<long> FLastTick{0};
  std::atomic<long> FLongest{0};
};

TStallMeter& Stalls() {
  static auto* const M = new TStallMeter;  // never destroyed: read from other threads at exit
  return *M;
}

// The first error of the trial: an exception that left a click (a thread that could not be
// created, no memory), or one that ended a worker thread. No more clicks are made once there is
// one. Set and read on any thread; setting it allocates nothing, since it is often set because
// memory ran out.
class TTrialError {
 public:
  void Set(const char* A, const char* B = "") noexcept {
    std::lock_guard Guard(FLock);
    if (FSet) return;
    std::snprintf(FMessage, sizeof FMessage, "%s%s", A, B);
    FSet = true;
  }
  bool Has() noexcept {
    std::lock_guard Guard(FLock);
    return FSet;
  }
  std::string Get() {
    std::lock_guard Guard(FLock);
    return FSet ? std::string(FMessage) : std::string();
  }
  // Once Has(): the message, which never changes after that.
  const char* Text() noexcept { return FMessage; }

 private:
  std::mutex FLock;
  bool FSet = false;
  char FMessage[512] = {};
};

TTrialError& Error() {
  static auto* const E = new TTrialError;
  return *E;
}

void ClickFailed(const std::exception_ptr& E) noexcept {
  if (IsOutOfMemory(E))
    Error().Set("out of memory: a click could not make its threads");
  else
    Error().Set(Describe(E));
}

// On the worker itself, as it ends.
void WorkerEnded(const TThread* Thread) noexcept {
  if (!Thread->FatalException) return;
  if (IsOutOfMemory(Thread->FatalException))
    Error().Set("out of memory: a worker thread ended on it");
  else
    Error().Set("a worker thread ended on: ", Describe(Thread->FatalException));
}

TTrialResult ResultSoFar(bool Ongoing) {
  TTrialResult R = Registry().Result();
  R.Error = Error().Get();
  R.LongestStallMs = Stalls().LongestMs(Ongoing);
  return R;
}

void ScheduleClick(const TLabOptions& O, int Index) {
  QTimer::singleShot(Index == 0 ? 0 : O.IntervalMs, [&O, Index] {
    if (Error().Has()) return;
    Click(O);
    if (Index + 1 < O.Clicks) ScheduleClick(O, Index + 1);
  });
}

void WriteTrace(const TLabOptions& O, const TTraceFreeze& Freeze) {
  std::string Error;
  if (!WriteChromeTrace(O.TracePath, TraceSnapshot(TRetiredRings::Drop), "deadlock-lab", Freeze,
                        Error))
    std::fprintf(stderr, "deadlock-lab: %s\n", Error.c_str());
}

// On a terminal, a long run of clicks shows how far it has got, at most five times a second.
class TClickProgress {
 public:
  explicit TClickProgress(const TLabOptions& O)
      : FShown(!O.TrialChild && O.Clicks > 1 && ::isatty(STDERR_FILENO) != 0), FClicks(O.Clicks) {}
  void Update(const TPairRegistry::TProgress& R, bool Last = false) {
    if (!FShown || (Clock::now() < FNext && !Last)) return;
    FNext = Clock::now() + 200ms;
    std::fprintf(stderr, "\rclick %ld/%d, %ld pair(s) ended", R.Clicks, FClicks, R.PairsEnded);
    std::fflush(stderr);
    FDirty = true;
  }
  ~TClickProgress() {
    if (FDirty) std::fputs("\n", stderr);
  }

 private:
  bool FShown;
  int FClicks;
  bool FDirty = false;
  Clock::time_point FNext{};
};

// After an error the trial waits for the pairs it started for as long as they keep ending: with
// memory gone (an address-space limit), they may never end, and are then counted as they are.
class TGiveUp {
 public:
  explicit TGiveUp(std::chrono::milliseconds Patience) : FPatience(Patience) {}
  bool NoProgress(const TPairRegistry::TProgress& R) {
    const auto Now = Clock::now();
    if (R.PairsEnded != FEnded || FSince == Clock::time_point{}) {
      FEnded = R.PairsEnded;
      FSince = Now;
    }
    return Now - FSince > FPatience;
  }

 private:
  std::chrono::milliseconds FPatience;
  long FEnded = -1;
  Clock::time_point FSince{};
};

// After an error the main thread may be stuck for good in a wait that the watchdog cannot tell
// from a long one (a worker that ran out of memory can leave its pair unable to end). Once
// there is an error and the main thread has been away from its loop for the patience, the
// trial is reported as it is, from this thread.
class TStuckAfterError {
 public:
  TStuckAfterError(std::chrono::milliseconds Patience, std::function<void()> GiveUp)
      : FThread([Patience, GiveUp = std::move(GiveUp)](std::stop_token Stop) {
          Clock::time_point ErrorSeen{};
          while (!Stop.stop_requested()) {
            std::this_thread::sleep_for(std::min(Patience / 10, std::chrono::milliseconds(50)));
            if (!Error().Has()) continue;
            if (ErrorSeen == Clock::time_point{}) ErrorSeen = Clock::now();
            const auto SinceError =
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - ErrorSeen);
            if (std::min(SinceError.count(), Stalls().SinceLastTickMs()) <= Patience.count())
              continue;
            try {
              GiveUp();
            } catch (...) {
              SayAndExit("out of memory: no room for the report after: ", Error().Text(),
                         kExitError);
            }
            return;
          }
        }) {}

 private:
  std::jthread FThread;
};

}  // namespace

TTrialResult TrialSoFar() { return ResultSoFar(true); }

TTrialResult RunTrial(const TLabOptions& O,
                      const std::function<void(const TTrialResult&)>& Frozen) {
  Registry().Reset(O.Order == TArrivalOrder::SourceFirst);
  // The first snapshot makes the main thread's picture, which would otherwise be made by the
  // first pass: after the clicks, when a thread creation error may have left no memory for it.
  SnapshotMainThread();
  SetThreadObserver(&ObserveThread);
  SetSyncQueueObserver(&ObserveQueue);
  if (!O.TracePath.empty()) StartTracing();

  Application->Initialize();
  // Nobody can press OK on the offscreen platform: a click that fails is reported instead, and
  // the trial ends once the pairs it did start have ended.
  Application->OnException = [](std::exception_ptr E) { ClickFailed(E); };
  Application->CreateForm(Form1);

  TWatchdog Watchdog(
      std::chrono::milliseconds(O.WatchdogMs), [] { return Application->LoopTurns(); },
      [&O, &Frozen](const TFreezeDiagnosis& D) {
        try {
          TTrialResult R = ResultSoFar(true);
          R.Frozen = true;
          const auto Name = [](const TThread* T) { return Registry().NameOf(T); };
          R.DiagnosisText = DescribeFreeze(D, Name);
          R.Diagnosis = FreezeJson(D, Name);
          if (!O.TracePath.empty()) WriteTrace(O, {&D, R.DiagnosisText});
          Frozen(R);
        } catch (...) {
          SayAndExit("out of memory: no room to report the freeze", "", kExitError);
        }
      });

  TStuckAfterError StuckAfterError(std::chrono::milliseconds(O.WatchdogMs),
                                   [&Frozen] { Frozen(ResultSoFar(true)); });
  TClickProgress Progress(O);
  TGiveUp GiveUp(std::chrono::milliseconds(O.WatchdogMs));
  // The window is shown and activated before the first click: Qt handles those events with
  // allocations it never checks, and after a click that took the last of the memory it would
  // crash on them.
  Application->ShowMainForm();
  ScheduleClick(O, 0);
  auto* Done = new QTimer(Form1);  // goes with the window
  QObject::connect(Done, &QTimer::timeout, [&O, &Progress, &GiveUp] {
    Stalls().Tick();
    const TPairRegistry::TProgress R = Registry().Progress();
    const bool Failed = Error().Has();
    const bool NoMoreClicks = R.Clicks == O.Clicks || Failed;
    const bool End = (NoMoreClicks && Registry().AllEnded()) || (Failed && GiveUp.NoProgress(R));
    Progress.Update(R, End);
    if (End) Form1->close();
  });
  Stalls().Start();
  Done->start(kTickMs);
  Application->Run();
  if (!O.TracePath.empty()) WriteTrace(O, {});
  return ResultSoFar(false);
}
