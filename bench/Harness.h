// What the benchmarks share: the run's settings, timing, the message loop they drive, and the
// child processes that the CPU and memory measurements run in.
//
// Every benchmark body runs on the process's main thread (the one that ran start-up), so a body
// may service the synchronize queue itself: in a main-thread WaitFor or in the message loop.
#pragma once

#include <benchmark/benchmark.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/process/ChildProcess.h"
#include "safesync/SafeSyncThread.h"

namespace bench {

using Clock = std::chrono::steady_clock;

inline double Seconds(Clock::duration Elapsed) {
  return std::chrono::duration<double>(Elapsed).count();
}

// The method every request runs: nothing, so what is measured is the hand-over itself.
void Nothing();

// A worker whose requests run Nothing on the main thread. MakeEmptyRequests makes `Count` of them
// in a row, with SafeSynchronize or the plain Synchronize, and returns the seconds from the first
// to the last; from Execute only.
class TEmptyRequests : public safesync::TSafeSyncThread {
 public:
  explicit TEmptyRequests(bool Safe) : safesync::TSafeSyncThread(true), FSafe(Safe) {}
  void RunNothing() { Nothing(); }

 protected:
  double MakeEmptyRequests(long Count) {
    const safesync::TThreadMethod Method =
        safesync::TThreadMethod::Bind<&TEmptyRequests::RunNothing>(this);
    const auto Start = Clock::now();
    if (FSafe) {
      for (long I = 0; I < Count; ++I) SafeSynchronize(Method);
    } else {
      for (long I = 0; I < Count; ++I) Synchronize(Method);
    }
    return Seconds(Clock::now() - Start);
  }

 private:
  bool FSafe;
};

// How big each measurement is. The smoke run (`--smoke`) runs every benchmark once, small, so
// that it ends in about a second even in a sanitizer build.
struct TSizes {
  bool Smoke = false;
  long RoundTripBatch = 4096;   // round trips per worker thread, main thread in WaitFor
  long LoopBatch = 16384;       // round trips per worker thread, main thread in the loop
  long ContentionBatch = 8192;  // requests per batch, split over the workers
  std::vector<int> Workers{2, 8, 32};
  std::vector<int> ClickPairs{10, 100, 1000, 5000};
  double CpuWindowSeconds = 10;  // how long the idle and the frozen window are watched
  double CpuSettleSeconds = 1;   // how long they are left alone first
  std::vector<int> MemoryClicks{10, 1000};
};
const TSizes& Sizes();
void UseSmokeSizes();
// `--click-pairs=10,10000`: the click sizes instead of the default ones. Returns false, and
// changes nothing, for anything but a comma-separated list of counts from 1 to 10,000.
bool UseClickPairs(const char* List);

// Guards one run of a benchmark body: if it has not ended in time, prints what the main
// thread and the threads are doing and ends the process with exit code 3, so that a hang shows
// up as a hang with its picture instead of stopping the whole run for ever. Main thread.
class TDeadline {
 public:
  explicit TDeadline(std::string Name);  // 180 s; 30 s in the smoke run
  ~TDeadline();
  TDeadline(const TDeadline&) = delete;
  TDeadline& operator=(const TDeadline&) = delete;
};

// The two cores a round trip and its reference run on, the same two for both: the first two
// cores this process may run on (run_bench.py runs each pair of its cores in a process of its
// own, `taskset -c A,B`). Made on the main thread at the start of a benchmark body, it holds the
// main thread on the first core for as long as it lives and then puts back what it found; the
// worker puts itself on the second (PinWorker, on the worker, before its timing starts). Each side
// notes the core it is on at the end of each batch (NoteMain on the main thread, NoteWorker on
// the worker), and Report sets the counters main_cpu and worker_cpu: the core seen every time, or
// -1 if a side was seen anywhere else or nothing was pinned (fewer than two cores allowed).
class TCorePair {
 public:
  TCorePair();
  ~TCorePair();
  TCorePair(const TCorePair&) = delete;
  TCorePair& operator=(const TCorePair&) = delete;

  void PinWorker() const;
  void NoteMain() { Note(FMainSeen); }
  void NoteWorker() { Note(FWorkerSeen); }
  void Report(benchmark::State& State) const;  // main thread, after the last batch

 private:
  static constexpr int kNotSeen = -2;
  static constexpr int kElsewhere = -1;
  static void Note(std::atomic<int>& Seen);

  cpu_set_t FSaved{};
  int FCores[2] = {0, 0};
  bool FPinned = false;
  std::atomic<int> FMainSeen{kNotSeen};
  std::atomic<int> FWorkerSeen{kNotSeen};
};

// Sleeps until every thread object made so far has ended and been freed, so that one benchmark
// starts with none of the last one's threads still on their way out. Aborts after 60 s.
void WaitForQuietThreads();

// Runs the demonstration's message loop for one benchmark: Application->Initialize, the window
// (Form1), Application->Run. `OnStart` runs on the main thread once the loop is running; the
// loop ends when something calls Application->Terminate. Returns once every thread is quiet.
void RunWindowLoop(std::function<void()> OnStart);

// Queues `Call` to run on the main thread inside the running Qt event loop. Any thread.
void PostToMain(std::function<void()> Call);

// The thread observer the program installs at start-up: counts freed thread objects while a
// click is being timed and posts `OnDone` to the main thread when the last one is freed.
struct TClickWatch {
  void Arm(long Threads, std::function<void()> OnDone);  // main thread, before the click
  Clock::time_point Start;                               // set by the caller right before the click
  Clock::time_point End;  // when the last thread of the click was freed
};
TClickWatch& ClickWatch();
void InstallThreadObserver();  // once, while no thread is running

// Context switches of this process so far, voluntary and not, all its threads (also those that
// have ended): getrusage.
long ContextSwitches();

// Resident set size of this process, in kB.
long ResidentKb();
// The peak resident set size of this process (VmHWM), in kB, and a reset of that peak to the
// size now (Linux: "5" written to /proc/self/clear_refs), so a measurement can read its own peak.
long PeakResidentKb();
void ResetPeakResident();

// A child process: this program again, run with `--child <Args...>`, its standard output read
// line by line. Used for what must be measured in a process of its own. It never outlives this
// process (platform/process/ChildProcess.h).
class TChild {
 public:
  explicit TChild(const std::vector<std::string>& Args);
  ~TChild();  // kills the child if it is still there, and reaps it
  TChild(const TChild&) = delete;
  TChild& operator=(const TChild&) = delete;

  // The next line of output, without its newline; false at the end of output or the deadline.
  bool ReadLine(std::string& Line, std::chrono::milliseconds Deadline);
  int Pid() const;

 private:
  std::unique_ptr<TChildProcess> FProcess;  // empty if the child could not be started
};

// The child side: runs the mode named after `--child`; returns the exit code.
int RunChild(int Argc, char** Argv);

// Every benchmark here is timed by hand (the work is timed where it happens, often on another
// thread) in `Unit`; its CPU time is the whole process's, all threads, over the benchmark's
// loop, so CPU time / wall time is the number of cores kept busy. The smoke run makes each run
// once.
benchmark::internal::Benchmark* Timed(benchmark::internal::Benchmark* Bench,
                                      benchmark::TimeUnit Unit = benchmark::kMicrosecond);

// Registers a benchmark timed by hand (above), its body guarded by a TDeadline.
template <class TBody>
benchmark::internal::Benchmark* Register(const std::string& Name, TBody Body,
                                         benchmark::TimeUnit Unit = benchmark::kMicrosecond) {
  return Timed(benchmark::RegisterBenchmark(Name.c_str(),
                                            [Name, Body](benchmark::State& State) {
                                              const TDeadline HangGuard(Name);
                                              Body(State);
                                            }),
               Unit);
}

// Registration, one function per file.
void RegisterRoundTrips();
void RegisterLoopRoundTrips();
void RegisterContention();
void RegisterClicks();
void RegisterProcessMeasurements();
void RegisterMachineCosts();

}  // namespace bench
