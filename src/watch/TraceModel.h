// TTraceModel: the trace of the synchronize machinery (safesync/Trace.h) matched up into
// what a timeline shows, before any file format: tracks, nested slices, instants, the flows from
// a worker's request to where the main thread took it up, counters, and what the trace covers.
//
// What it holds:
//   - one track per ring that recorded: the main thread's, named "main", and each worker's, by
//     the name its maker gave it (TThread::SetName); a ring without a name is "thread <id>";
//   - on the main thread, nested slices: each pass with its batch, inside it each request it runs,
//     inside a request its WaitFor, inside that each wait slice and the passes the wait runs in
//     between; Sleep calls; instants for loop turns, threads made, resumed and freed, and the
//     openings of the SafeSynchronize gate;
//   - on each worker, its Execute, inside it each Synchronize from queueing to release and the
//     wait at the gate;
//   - a flow per request, from the start of the worker's Synchronize slice to the start of the
//     slice that took it up on the main thread: the run of the request, or, for a request that
//     is held, the pass that took it. Both ends are exactly a slice's start, so a viewer binds
//     them to those slices;
//   - slices still open when the trace was taken end at that moment, marked "unfinished";
//     requests taken into a pass that has not ended and never started are held (a slice named
//     "held ..." and an instant "held" on the worker's track, "held": true in their args);
//   - for a freeze: the WaitFor that can never end is marked ("never_ends": true), and the
//     diagnosis, with the same pass numbers and positions as the report, at the end;
//   - counters over time: the requests standing in the queue, the workers waiting at the gate and
//     the threads alive (made and not yet ended). A trace that starts late does not know how many
//     there were at its start: a count is raised so that it is never below zero;
//   - what it covers: the rings keep only their last records, so a long run loses its start. The
//     model says how many records and retired rings were dropped, and from when on every ring
//     still has all its records (the span the trace covers completely).
//
// Times are steady_clock nanoseconds, as recorded. Any thread; it only reads the snapshot.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "safesync/Trace.h"
#include "watch/Watchdog.h"

namespace safesync::watch_internal {

struct TTraceFreeze {
  const TFreezeDiagnosis* Diagnosis = nullptr;  // nullptr: no freeze
  std::string Text;                             // the diagnosis as the program reports it
};

struct TTraceTrack {
  long Id;  // the system thread id, or a made-up one where the system reused an id
  std::string Name;
  bool Main;
};

struct TTraceSlice {
  std::size_t Track;
  std::uint64_t StartNs, EndNs;
  std::string Name, Category;
  nlohmann::json Args;
  bool Unfinished;  // still open when the trace was taken
  bool Alarm;       // part of the freeze: a held request, a wait that can never end
};

struct TTraceInstant {
  std::size_t Track;
  std::uint64_t AtNs;
  std::string Name, Category;
  nlohmann::json Args;
};

struct TTraceFlow {
  std::uint64_t Request;  // its trace id
  std::size_t FromTrack, ToTrack;
  std::uint64_t FromNs, ToNs;  // each the start of a slice on its track
  bool Held;
};

struct TTraceCounter {
  std::string Name;  // "queue length", "waiting at the gate", "threads alive"
  std::string Unit;  // what is counted: "requests", "workers", "threads"
  std::vector<std::pair<std::uint64_t, long>> Points;  // (time, count from then on), by time
};

struct TTraceCoverage {
  std::uint64_t FirstNs = 0;              // the oldest record kept
  std::uint64_t CompleteFromNs = 0;       // from here every ring still kept has all its records
  std::uint64_t EndNs = 0;                // when the snapshot was taken
  std::uint64_t RecordsDropped = 0;       // overwritten in the rings kept
  std::uint64_t RetiredRingsDropped = 0;  // whole rings of ended threads no longer kept
  bool Complete() const { return RecordsDropped == 0 && RetiredRingsDropped == 0; }
};

struct TTraceModel {
  std::vector<TTraceTrack> Tracks;  // in the order the rings were made; the main thread's first
  std::vector<TTraceSlice> Slices;
  std::vector<TTraceInstant> Instants;
  std::vector<TTraceFlow> Flows;
  std::vector<TTraceCounter> Counters;
  TTraceCoverage Coverage;
  long MainTrack = -1;  // index into Tracks, -1 when the main thread recorded nothing
  bool Frozen = false;
  nlohmann::json Diagnosis;  // when frozen: text, away time and the stuck waits
};

TTraceModel BuildTraceModel(const safesync::TTraceSnapshot& Snapshot,
                            const TTraceFreeze& Freeze = {});

// One line on what a trace that lost records still covers; empty when it lost nothing.
std::string CoverageNote(const TTraceCoverage& Coverage);

}  // namespace safesync::watch_internal

// In-tree code (the window, the lab, their tests) names these unqualified.
using safesync::watch_internal::BuildTraceModel;
using safesync::watch_internal::CoverageNote;
using safesync::watch_internal::TTraceCounter;
using safesync::watch_internal::TTraceCoverage;
using safesync::watch_internal::TTraceFlow;
using safesync::watch_internal::TTraceFreeze;
using safesync::watch_internal::TTraceInstant;
using safesync::watch_internal::TTraceModel;
using safesync::watch_internal::TTraceSlice;
using safesync::watch_internal::TTraceTrack;
