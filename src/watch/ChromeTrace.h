// The trace of the synchronize machinery (platform/threads/Trace.h) as a Chrome trace event file,
// the JSON object with "traceEvents" that Perfetto's UI and chrome://tracing open as it is.
//
// What it shows:
//   - one track per thread that recorded, named by thread_name metadata: "main" (sorted first),
//     and each worker by the name the program gave it ("click 1 pair 3 target");
//   - on the main thread, nested complete slices ("X"): each pass with its batch, inside it each
//     request it runs, inside a request its WaitFor, inside that each of its wait slices and the
//     passes the wait runs in between; Sleep calls; instants for loop turns, threads made,
//     resumed and freed, and openings of the SafeSynchronize gate;
//   - on each worker, its Execute, inside it each Synchronize from queueing to release and the
//     wait at the gate;
//   - a flow (ph "s"/"f", bound to the enclosing slices) from each worker's queueing to the run of
//     its request on the main thread, or, for a request that is held, to the pass that took it;
//   - slices still open when the trace was taken end at that moment, marked "unfinished";
//     requests taken into a pass that has not ended and never started are marked held (a slice
//     named "held ..." and an instant "held" on the worker's track, "held": true in their args);
//   - for a freeze: the WaitFor that can never end is marked ("never_ends": true), and the
//     diagnosis is an instant of global scope at the end.
//
// Any thread; it only reads the snapshot it is given.
#pragma once

#include <string>

#include "platform/threads/Trace.h"
#include "watch/Watchdog.h"

struct TTraceFreeze {
  const TFreezeDiagnosis* Diagnosis = nullptr;  // nullptr: no freeze
  std::string Text;                             // the diagnosis as the program reports it
};

std::string ChromeTraceJson(const TTraceSnapshot& Snapshot, const std::string& ProcessName,
                            const TTraceFreeze& Freeze = {});

// Writes ChromeTraceJson to Path; false, with Error set, when it cannot.
bool WriteChromeTrace(const std::string& Path, const TTraceSnapshot& Snapshot,
                      const std::string& ProcessName, const TTraceFreeze& Freeze,
                      std::string& Error);
