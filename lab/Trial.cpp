#include "lab/Trial.h"

#include <pthread.h>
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
#include "lab/Picture.h"
#include "platform/threads/TestingHooks.h"
#include "safesync/Diagnostics.h"
#include "safesync/SyncQueue.h"
#include "safesync/Trace.h"
#include "watch/ChromeTrace.h"
#include "watch/DumpOnDemand.h"
#include "watch/ThreadRoster.h"
#include "watch/Watchdog.h"

using namespace safesync;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// No gate waits for ever: an arrangement that cannot be made gives up and lets the thread go.
constexpr auto kGateDeadline = 30s;
// The period of the main thread's own timer: it ends the trial and measures stalls.
constexpr int kTickMs = 5;

// What the lab knows of every thread a click made: the pairs as the click handler reports them
// (SetPairObserver), fed further by the platform's thread and queue hooks.
class TPairRegistry {
 public:
  void Reset(TArrivalOrder Order) {
    std::lock_guard Guard(FLock);
    FOrder = Order;
    FThreads.clear();
    FClicks.clear();
    FPairFreed.clear();
    FPairsStarted = FPairsEnded = 0;
  }

  void BeginClick() {
    std::lock_guard Guard(FLock);
    FClicks.push_back({Clock::now(), 0, -1});
  }

  // On the main thread, inside the click, before either thread is resumed. If it raises (no
  // memory), nothing of the pair is kept: the click handler frees both threads.
  void PairMade(const TPairMade& P) {
    std::lock_guard Guard(FLock);
    const int Click = static_cast<int>(FClicks.size()) - 1;
    if (Click < 0) return;
    FPairFreed.push_back(0);
    const std::size_t Id = FPairFreed.size() - 1;
    try {
      FThreads[P.Target] = {Click, true, P.Safe, P.Source, false, false, Id};
      FThreads[P.Source] = {Click, false, P.Safe, P.Target, false, false, Id};
    } catch (...) {
      FThreads.erase(P.Target);
      FThreads.erase(P.Source);
      FPairFreed.pop_back();
      throw;
    }
    FClicks[static_cast<std::size_t>(Click)].Alive += 2;
    ++FPairsStarted;
  }

  // On the thread itself, before Execute: it waits, as the order says, for what must be queued
  // (or taken) before its own request.
  void Starting(const TThread* Thread) {
    std::unique_lock Guard(FLock);
    if (FOrder == TArrivalOrder::Natural) return;
    auto It = FThreads.find(Thread);
    if (It == FThreads.end()) return;
    const TInfo Me = It->second;
    FChanged.wait_for(Guard, kGateDeadline, [&] { return MayStart(Me); });
  }

  // On the main thread, by a pass that has just taken its batch.
  void Taken(std::span<const TSyncRequest* const> Batch) {
    {
      std::lock_guard Guard(FLock);
      for (const TSyncRequest* Request : Batch) {
        auto It = FThreads.find(Request->Thread);
        if (It != FThreads.end()) It->second.Taken = true;
      }
    }
    FChanged.notify_all();
  }

  // Under the queue's take lock, right after a request was pushed.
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

  // The name the click handler gave it; Freed takes the lock before the object goes.
  std::string NameOf(const TThread* Thread) {
    std::lock_guard Guard(FLock);
    if (FThreads.count(Thread) == 0) return "an unknown thread";
    return Thread->Name();
  }

  bool AllEnded() {
    std::lock_guard Guard(FLock);
    return FThreads.empty();
  }

  // How far the trial has got, without allocating: the main thread looks at it every tick,
  // memory or not.
  struct TProgress {
    long Clicks;
    long PairsStarted;
    long PairsEnded;
  };
  TProgress Progress() {
    std::lock_guard Guard(FLock);
    return {static_cast<long>(FClicks.size()), FPairsStarted, FPairsEnded};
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
    int Click;  // index into FClicks
    bool IsTarget;
    bool Safe;
    const TThread* Partner;
    bool Queued;
    bool Taken;          // by a pass
    std::size_t PairId;  // index into FPairFreed
  };
  struct TClick {
    Clock::time_point Start;
    int Alive;
    double EndMs;
  };

  // Under FLock. A thread whose partner is gone (or unknown) waits for nothing.
  bool PartnerIs(const TInfo& Me, bool (*Done)(const TInfo&)) const {
    auto P = FThreads.find(Me.Partner);
    return Me.Partner == nullptr || P == FThreads.end() || Done(P->second);
  }
  bool PlainSourcesOfClickQueued(int Click) const {
    for (const auto& [Thread, Info] : FThreads)
      if (Info.Click == Click && !Info.Safe && !Info.IsTarget && !Info.Queued) return false;
    return true;
  }
  bool MayStart(const TInfo& Me) const {
    const auto Queued = [](const TInfo& I) { return I.Queued; };
    const auto Taken = [](const TInfo& I) { return I.Taken; };
    if (FOrder == TArrivalOrder::SourceFirst) return !Me.IsTarget || PartnerIs(Me, Queued);
    // HeldBehindSafe: a plain source after a pass took its target's request; a safe target
    // after its source's and the click's plain sources' requests
    if (!Me.Safe) return Me.IsTarget || PartnerIs(Me, Taken);
    return !Me.IsTarget || (PartnerIs(Me, Queued) && PlainSourcesOfClickQueued(Me.Click));
  }

  std::mutex FLock;
  std::condition_variable FChanged;
  TArrivalOrder FOrder = TArrivalOrder::Natural;
  std::unordered_map<const TThread*, TInfo> FThreads;  // made and not yet freed
  std::vector<TClick> FClicks;
  std::vector<int> FPairFreed;  // per pair: how many of its two threads are freed
  long FPairsStarted = 0;
  long FPairsEnded = 0;
};

TPairRegistry& Registry() {
  static auto* const R = new TPairRegistry;  // never destroyed: threads may outlive main
  return *R;
}

void WorkerEnded(const TThread* Thread) noexcept;

using testing_internal::TThreadEvent;

void ObserveThread(const TThread* Thread, TThreadEvent Event) {
  ObserveThreadInRoster(Thread, Event);  // for the dump on SIGQUIT
  switch (Event) {
    case TThreadEvent::Made:
      break;  // the pair is known once the click handler has named it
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

void ObservePass(std::span<const TSyncRequest* const> Batch) { Registry().Taken(Batch); }

// The pairs of one button: its own handler for the window's count, the demo's starter for another.
void StartButtonPairs(bool Safe, int Pairs) {
  if (Pairs == TForm1::kPairsPerClick) {
    if (Safe)
      Form1->btnNoDeadlockClick(Form1->btnNoDeadlock);
    else
      Form1->btnDeadlockClick(Form1->btnDeadlock);
  } else if (Safe) {
    StartSafePairs(Pairs);
  } else {
    StartPlainPairs(Pairs);
  }
}

// One click, as the window's button makes it, with the lab's pair count; the mixed kind runs
// the safe button's handler and then the plain one's. In an arranged order the main thread then
// waits, before it goes back to the loop, until the requests that the first pass is to take as
// one batch are queued: for the plain kind in source-first order the click's 2P; for the mixed
// kind the one safe request that the gate lets in (it opens only once that request runs), and
// only then are the plain pairs made, so that their requests stand behind it: all 2P in
// source-first order, the P targets' in held-behind-safe order (their sources wait for a pass).
void Click(const TLabOptions& O) {
  Registry().BeginClick();
  const bool Arranged = O.Order != TArrivalOrder::Natural;
  const std::size_t Pairs = static_cast<std::size_t>(O.Pairs);
  switch (O.Kind) {
    case TPairKind::Plain:
      StartButtonPairs(false, O.Pairs);
      if (Arranged) WaitUntilQueued(2 * Pairs, kGateDeadline);
      break;
    case TPairKind::Safe:
      StartButtonPairs(true, O.Pairs);
      break;
    case TPairKind::Mixed:
      StartButtonPairs(true, O.Pairs);
      if (Arranged) WaitUntilQueued(1, kGateDeadline);
      StartButtonPairs(false, O.Pairs);
      if (Arranged)
        WaitUntilQueued(1 + (O.Order == TArrivalOrder::SourceFirst ? 2 * Pairs : Pairs),
                        kGateDeadline);
      break;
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

// Why the trial stopped waiting for pairs that were still running, when it did (same rules).
TTrialError& GaveUpWaiting() {
  static auto* const E = new TTrialError;
  return *E;
}

// Why the trace could not be written, when it could not. Any thread.
class TTraceError {
 public:
  void Set(std::string Why) {
    std::lock_guard Guard(FLock);
    if (FWhy.empty()) FWhy = std::move(Why);
  }
  std::string Get() {
    std::lock_guard Guard(FLock);
    return FWhy;
  }

 private:
  std::mutex FLock;
  std::string FWhy;
};

TTraceError& TraceError() {
  static auto* const E = new TTraceError;
  return *E;
}

// Says, without allocating, how many pairs were left running and why the trial stopped waiting.
void NoteGaveUp(long StillRunning, const char* Why) noexcept {
  char Count[160];
  std::snprintf(Count, sizeof Count,
                "stopped waiting with %ld pair(s) still running: ", StillRunning);
  GaveUpWaiting().Set(Count, Why);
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
  R.GaveUpWaiting = GaveUpWaiting().Get();
  R.TraceError = TraceError().Get();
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

bool Traced(const TLabOptions& O) { return !O.TracePath.empty() || !O.Pictures.empty(); }

std::string PictureTitle(const TLabOptions& O, bool Frozen) {
  return std::string("deadlock-lab --kind ") + Name(O.Kind) + " --order " + Name(O.Order) +
         " --pairs " + std::to_string(O.Pairs) + " --clicks " + std::to_string(O.Clicks) +
         (Frozen ? ": frozen" : ": every pair ended");
}

// The trace file and the pictures, from one snapshot, so they show the same moments. One that
// cannot be written fails the trial (exit 1), with its reason in the report.
void WriteTrace(const TLabOptions& O, const TTraceFreeze& Freeze) {
  std::string Why, Note;
  const TTraceSnapshot Snapshot = TraceSnapshot(TRetiredRings::Drop);
  if (!O.TracePath.empty() &&
      !WriteChromeTrace(O.TracePath, Snapshot, "deadlock-lab", Freeze, Why, &Note))
    TraceError().Set(std::move(Why));
  else if (!Note.empty())
    std::fprintf(stderr, "deadlock-lab: %s\n", Note.c_str());
  if (!O.Pictures.empty() &&
      !DrawPictures(ChromeTraceJson(Snapshot, "deadlock-lab", Freeze), O.Pictures, O.Span,
                    PictureTitle(O, Freeze.Diagnosis != nullptr), Why))
    TraceError().Set(std::move(Why));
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
// Any one thread.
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
  long PatienceMs() const { return static_cast<long>(FPatience.count()); }

 private:
  std::chrono::milliseconds FPatience;
  long FEnded = -1;
  Clock::time_point FSince{};
};

// After an error the main thread may be stuck for good in a wait that the watchdog cannot tell
// from a long one (a worker that ran out of memory can leave its pair unable to end). Once
// there is an error, the main thread has been away from its loop for the patience and no pair
// has ended for as long, the trial is reported as it is, from this thread. A main thread that
// is away but still ending pairs (a long WaitFor that runs their requests) is waited for.
class TStuckAfterError {
 public:
  TStuckAfterError(std::chrono::milliseconds Patience, std::function<void()> GiveUp)
      : FThread([Patience, GiveUp = std::move(GiveUp)](std::stop_token Stop) {
          ::pthread_setname_np(::pthread_self(), "error watch");
          Clock::time_point ErrorSeen{};
          TGiveUp NoPairEnds(Patience);
          while (!Stop.stop_requested()) {
            std::this_thread::sleep_for(std::min(Patience / 10, std::chrono::milliseconds(50)));
            if (!Error().Has()) continue;
            if (ErrorSeen == Clock::time_point{}) ErrorSeen = Clock::now();
            const auto SinceError =
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - ErrorSeen);
            const TPairRegistry::TProgress P = Registry().Progress();
            const bool Stuck = NoPairEnds.NoProgress(P);
            if (std::min(SinceError.count(), Stalls().SinceLastTickMs()) <= Patience.count() ||
                !Stuck)
              continue;
            NoteGaveUp(P.PairsStarted - P.PairsEnded,
                       "after the error the main thread stayed away from its loop and no pair "
                       "ended for the watchdog time");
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
  Registry().Reset(O.Order);
  // The first snapshot makes the main thread's picture, which would otherwise be made by the
  // first pass: after the clicks, when a thread creation error may have left no memory for it.
  SnapshotMainThread();
  // Installed before the first thread is made and kept for the rest of the process: the
  // trial's threads may outlive it, and the interruption report still counts them.
  [[maybe_unused]] static const auto* const ThreadObserver =
      new testing_internal::TScopedThreadObserver(&ObserveThread);
  [[maybe_unused]] static const auto* const QueueObserver =
      new testing_internal::TScopedSyncQueueObserver(&ObserveQueue);
  [[maybe_unused]] static const auto* const PassObserver =
      new testing_internal::TScopedSyncPassObserver(&ObservePass);
  SetPairObserver([](const TPairMade& P) { Registry().PairMade(P); });
  const TDumpOnDemand Dump("deadlock-lab");
  if (Traced(O)) StartTracing();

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
          if (Traced(O)) {
            WriteTrace(O, {&D, R.DiagnosisText});
            R.TraceError = TraceError().Get();
          }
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
    const bool AllEnded = NoMoreClicks && Registry().AllEnded();
    const bool Stuck = !AllEnded && Failed && GiveUp.NoProgress(R);
    if (Stuck)
      NoteGaveUp(R.PairsStarted - R.PairsEnded,
                 "after the error no pair ended for the watchdog time");
    const bool End = AllEnded || Stuck;
    Progress.Update(R, End);
    if (End) Form1->close();
  });
  Stalls().Start();
  Done->start(kTickMs);
  Application->Run();
  if (Traced(O)) WriteTrace(O, {});
  return ResultSoFar(false);
}
