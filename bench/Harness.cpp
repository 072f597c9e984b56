/*
 * Shared plumbing for the benchmarks: run sizes, a hang watcher, click timing, core pinning, the
 * window loop, memory readings and the child process. Sizes must be settled before registration,
 * because Timed reads the smoke flag when a benchmark is registered. A click is timed by arming a
 * counter that the thread observer advances as threads are freed; the last one stamps the end time
 * and posts the continuation back to the main thread. Click, deadline and size state sits in
 * function-local statics, so one click and one guarded body can be tracked at a time.
 */
#include "Harness.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QMetaObject>
#include <QTimer>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "demo/DeadlockForm.h"
#include "platform/threads/TestingHooks.h"
#include "safesync/Diagnostics.h"
#include "safesync/SyncQueue.h"
#include "safesync/Thread.h"

using namespace safesync;

namespace bench {

// The clobber is a compiler barrier that, with noinline, keeps the empty call from being optimised
// away.
[[gnu::noinline]] void Nothing() { benchmark::ClobberMemory(); }

namespace {

TSizes& MutableSizes() {
  static TSizes S;
  return S;
}

struct TWatchState {
  std::atomic<bool> Armed{false};
  std::atomic<long> Freed{0};
  long Expected = 0;  // written by the main thread before Armed
  std::function<void()> OnDone;
};

TWatchState& Watch() {
  static auto* const State = new TWatchState;  // never destroyed: threads may outlive main
  return *State;
}

// Runs on whichever thread reports the event. Frees that arrive while no click is armed are
// ignored.
void ObserveThread(const TThread* /*Thread*/, testing_internal::TThreadEvent Event) {
  if (Event != testing_internal::TThreadEvent::Freed) return;
  TWatchState& W = Watch();
  if (!W.Armed.load(std::memory_order_acquire)) return;
  // The atomic increment lets exactly one thread see the final count: for 10 pairs Expected is 20,
  // and the thread whose fetch_add returns 19 goes on.
  if (W.Freed.fetch_add(1, std::memory_order_acq_rel) + 1 != W.Expected) return;
  ClickWatch().End = Clock::now();
  // Disarming must come before posting: the posted call may arm the next click at once, and a
  // later store of false would switch that one off.
  W.Armed.store(false, std::memory_order_relaxed);
  PostToMain(W.OnDone);
}

struct TDeadlineState {
  std::mutex Lock;
  std::string Name;  // empty while no body is guarded
  Clock::time_point End;
  bool WatcherStarted = false;
};

TDeadlineState& Deadlines() {
  static auto* const State = new TDeadlineState;
  return *State;
}

// Called with the deadline lock held, so the guarded body cannot finish and clear its name while
// the report is printed.
[[noreturn]] void ReportHang(const std::string& Name) {
  const TThread::TCounts C = TThread::Counts();
  const TMainThreadPicture Picture = SnapshotMainThread();
  std::fprintf(stderr,
               "deadlock-bench: %s has not ended in time: %ld threads made, %ld ended, %ld freed; "
               "%zu requests queued; %lu passes so far; the main thread:\n",
               Name.c_str(), C.Created, C.Ended, C.Freed, SyncQueueSnapshot().size(),
               Picture.PassesStarted);
  for (const TMainFrame& F : Picture.Frames) {
    if (F.Kind == TMainFrame::TKind::Pass) {
      std::fprintf(stderr, "  pass, running %zu of a batch of %zu\n", F.Running + 1,
                   F.Batch.size());
    } else {
      std::fprintf(stderr, "  WaitFor(%p)\n", static_cast<const void*>(F.Awaited));
    }
  }
  if (Picture.Frames.empty()) std::fprintf(stderr, "  outside the synchronize machinery\n");
  std::fflush(stderr);
  // Exits without running static destructors or atexit handlers, which might block on the threads
  // that hang.
  std::_Exit(3);
}

// Polls once a second, so a hang is reported up to about a second after its deadline.
void WatchDeadlines() {
  TDeadlineState& D = Deadlines();
  for (;;) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::lock_guard Guard(D.Lock);
    if (!D.Name.empty() && Clock::now() > D.End) ReportHang(D.Name);
  }
}

}  // namespace

// There is a single slot: a second guard made while one lives would replace its name and deadline.
// An empty name counts as unguarded.
TDeadline::TDeadline(std::string Name) {
  TDeadlineState& D = Deadlines();
  std::lock_guard Guard(D.Lock);
  D.Name = std::move(Name);
  D.End = Clock::now() + std::chrono::seconds(Sizes().Smoke ? 30 : 180);
  if (!D.WatcherStarted) {
    D.WatcherStarted = true;
    std::thread(WatchDeadlines).detach();
  }
}

TDeadline::~TDeadline() {
  TDeadlineState& D = Deadlines();
  std::lock_guard Guard(D.Lock);
  D.Name.clear();
}

const TSizes& Sizes() { return MutableSizes(); }

// Parses into a local list so that a bad entry leaves the settings untouched. "10,100" gives two
// counts; "10," fails because strtol finds no digits after the comma, and a comma after the
// sixteenth count ends the loop with false.
bool UseClickPairs(const char* List) {
  std::vector<int> Pairs;
  const char* At = List;
  while (Pairs.size() < 16) {
    char* End = nullptr;
    const long Count = std::strtol(At, &End, 10);
    if (End == At || Count < 1 || Count > 10000 || (*End != ',' && *End != '\0')) return false;
    Pairs.push_back(static_cast<int>(Count));
    if (*End == '\0') {
      MutableSizes().ClickPairs = Pairs;
      return true;
    }
    At = End + 1;
  }
  return false;
}

// Overwrites ClickPairs too, so of this and UseClickPairs the later call wins.
void UseSmokeSizes() {
  TSizes& S = MutableSizes();
  S.Smoke = true;
  S.RoundTripBatch = 64;
  S.LoopBatch = 64;
  S.ContentionBatch = 256;
  S.Workers = {2, 8, 32};
  S.ClickPairs = {10};
  S.CpuWindowSeconds = 0.1;
  S.CpuSettleSeconds = 0.05;
  S.MemoryClicks = {2, 4};
}

benchmark::internal::Benchmark* Timed(benchmark::internal::Benchmark* Bench,
                                      benchmark::TimeUnit Unit) {
  Bench->UseManualTime()->MeasureProcessCPUTime()->Unit(Unit);
  // A fixed count stops the library from repeating the body until its minimum time is filled.
  if (Sizes().Smoke) Bench->Iterations(1)->Repetitions(1);
  return Bench;
}

namespace {

void PinCallingThread(int Cpu) {
  cpu_set_t One;
  CPU_ZERO(&One);
  CPU_SET(Cpu, &One);
  pthread_setaffinity_np(pthread_self(), sizeof One, &One);
}

}  // namespace

// With allowed cores 3, 5 and 6 it picks 3 and 5. With fewer than two, FPinned stays false, and
// PinWorker and the destructor do nothing.
TCorePair::TCorePair() {
  if (pthread_getaffinity_np(pthread_self(), sizeof FSaved, &FSaved) != 0) return;
  int Found = 0;
  for (int Cpu = 0; Cpu < CPU_SETSIZE && Found < 2; ++Cpu) {
    if (CPU_ISSET(Cpu, &FSaved)) FCores[Found++] = Cpu;
  }
  if (Found < 2) return;
  FPinned = true;
  PinCallingThread(FCores[0]);
}

TCorePair::~TCorePair() {
  if (FPinned) pthread_setaffinity_np(pthread_self(), sizeof FSaved, &FSaved);
}

void TCorePair::PinWorker() const {
  if (FPinned) PinCallingThread(FCores[1]);
}

// The first sample is stored by the exchange; a later different one turns the value into
// kElsewhere, which then sticks: cores 3, 3, 5, 3 end as -1.
void TCorePair::Note(std::atomic<int>& Seen) {
  const int Cpu = sched_getcpu();
  int Expected = kNotSeen;
  if (Seen.compare_exchange_strong(Expected, Cpu, std::memory_order_relaxed)) return;
  if (Expected != Cpu) Seen.store(kElsewhere, std::memory_order_relaxed);
}

void TCorePair::Report(benchmark::State& State) const {
  auto Shown = [this](const std::atomic<int>& Seen) {
    const int Cpu = Seen.load(std::memory_order_relaxed);
    // Also maps kNotSeen (-2) to -1, so a side that never noted its core is not shown as pinned.
    return static_cast<double>(FPinned && Cpu >= 0 ? Cpu : kElsewhere);
  };
  State.counters["main_cpu"] = Shown(FMainSeen);
  State.counters["worker_cpu"] = Shown(FWorkerSeen);
}

void WaitForQuietThreads() {
  const auto Deadline = Clock::now() + std::chrono::seconds(60);
  for (;;) {
    const TThread::TCounts C = TThread::Counts();
    if (C.Ended == C.Created && C.Freed == C.Created) return;
    if (Clock::now() > Deadline) {
      std::fprintf(
          stderr,
          "deadlock-bench: threads still running after 60 s (%ld made, %ld ended, %ld freed)\n",
          C.Created, C.Ended, C.Freed);
      std::abort();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void RunWindowLoop(std::function<void()> OnStart) {
  Application->Initialize();
  Application->MainFormOnTaskbar = true;
  Application->CreateForm(Form1);
  // The zero timer fires once Run is processing events, so OnStart may safely call Terminate.
  // Form1 is the timer's context and must exist by now.
  QTimer::singleShot(0, Form1, std::move(OnStart));
  Application->Run();
  WaitForQuietThreads();
}

void PostToMain(std::function<void()> Call) {
  // Queued even when called on the main thread, so Call runs after the caller has returned to the
  // event loop.
  QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(Call), Qt::QueuedConnection);
}

// The release store of Armed comes last: an observer that sees it with its acquire load also sees
// the count, callback and reset counter. Replacing OnDone from inside the running callback is
// fine, since the observer posted a copy.
void TClickWatch::Arm(long Threads, std::function<void()> OnDone) {
  TWatchState& W = Watch();
  W.Expected = Threads;
  W.OnDone = std::move(OnDone);
  W.Freed.store(0, std::memory_order_relaxed);
  W.Armed.store(true, std::memory_order_release);
}

TClickWatch& ClickWatch() {
  static auto* const Clicks = new TClickWatch;
  return *Clicks;
}

void InstallThreadObserver() {
  [[maybe_unused]] static const auto* const Observer =
      new testing_internal::TScopedThreadObserver(&ObserveThread);  // for the rest of the process
}

long ResidentKb() {
  long Pages = 0, Resident = 0;
  if (FILE* F = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(F, "%ld %ld", &Pages, &Resident) != 2) Resident = 0;
    std::fclose(F);
  }
  // The second statm field counts pages: with 4096-byte pages, 500 pages give 2000 kB. A failed
  // read gives 0.
  return Resident * (sysconf(_SC_PAGESIZE) / 1024);
}

long ContextSwitches() {
  rusage Usage{};
  getrusage(RUSAGE_SELF, &Usage);
  return Usage.ru_nvcsw + Usage.ru_nivcsw;
}

long PeakResidentKb() {
  long Kb = 0;
  if (FILE* F = std::fopen("/proc/self/status", "r")) {
    char Line[256];
    while (std::fgets(Line, sizeof Line, F) != nullptr) {
      // The space in the format matches any run of blanks or tabs; without a matching line the
      // result stays 0.
      if (std::sscanf(Line, "VmHWM: %ld kB", &Kb) == 1) break;
    }
    std::fclose(F);
  }
  return Kb;
}

void ResetPeakResident() {
  if (FILE* F = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", F);
    std::fclose(F);
  }
}

// --- TChild -------------------------------------------------------------------------------

TChild::TChild(const std::vector<std::string>& Args) {
  // The first word becomes the child's Argv[0], so "--child" lands in Argv[1], where main looks
  // for it.
  std::vector<std::string> Words{"deadlock-bench", "--child"};
  Words.insert(Words.end(), Args.begin(), Args.end());
  try {
    FProcess = std::make_unique<TChildProcess>(Words, TChildOptions::Executing("/proc/self/exe"));
  } catch (const std::exception&) {
    // Left empty: ReadLine then reports the end of output at once, as it did before.
  }
}

TChild::~TChild() = default;

bool TChild::ReadLine(std::string& Line, std::chrono::milliseconds Deadline) {
  return FProcess != nullptr && FProcess->ReadLine(Line, Deadline);
}

int TChild::Pid() const { return FProcess != nullptr ? FProcess->Pid() : -1; }

}  // namespace bench
