// The trace of the synchronize machinery as a Chrome trace event file: the JSON object with
// "traceEvents" that Perfetto's UI, chrome://tracing and speedscope open as it is. What it shows
// is the trace's model (watch/TraceModel.h); this unit only writes it in that format:
//   - a process, and a thread track per model track (thread_name and thread_sort_index metadata,
//     the main thread sorted first);
//   - slices as complete events ("X"), instants as "i", the freeze's diagnosis as an instant of
//     global scope named "FROZEN" at the end;
//   - each flow as a start ("s") and an end ("f", "bp": "e") whose times are exactly those of the
//     slices they start and end in, so a viewer binds them to those slices;
//   - each counter as counter events ("C"), one per change;
//   - in "otherData": the process, whether it froze, and what the trace covers: the records and
//     retired rings dropped, and the span covered completely (in the file's microseconds).
//
// Any thread; it only reads the snapshot it is given.
#pragma once

#include <string>

#include "safesync/Trace.h"
#include "watch/TraceModel.h"

namespace safesync::watch_internal {

std::string ChromeTraceJson(const TTraceModel& Model, const std::string& ProcessName);
std::string ChromeTraceJson(const safesync::TTraceSnapshot& Snapshot,
                            const std::string& ProcessName, const TTraceFreeze& Freeze = {});

// Writes ChromeTraceJson to Path, whole or not at all (WriteFileWhole in watch/TracePath.h: a
// write that fails leaves the file as it was); false, with Error set, when it cannot. Note, when
// given, is set to what a trace that lost records still covers (CoverageNote), empty when it lost
// none.
bool WriteChromeTrace(const std::string& Path, const safesync::TTraceSnapshot& Snapshot,
                      const std::string& ProcessName, const TTraceFreeze& Freeze,
                      std::string& Error, std::string* Note = nullptr);

}  // namespace safesync::watch_internal

// In-tree code (the window, the lab, their tests) names these unqualified.
using safesync::watch_internal::ChromeTraceJson;
using safesync::watch_internal::WriteChromeTrace;
