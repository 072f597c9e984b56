/*
 * Turns a trace model into Chrome Trace Event JSON, as a string or as a file on disk. A snapshot
 * and its freeze are first built into a model; a single-use writer then walks that model, appends
 * one JSON object after another to a shared event array, and wraps the array with metadata about
 * coverage. Every timestamp passes through one conversion relative to the oldest covered record,
 * so slices, flows and counters line up.
 */
#include "watch/ChromeTrace.h"

#include <unistd.h>

#include "watch/TracePath.h"

namespace safesync::watch_internal {

namespace {

using json = nlohmann::json;

// Holds the model by reference, so the model must outlive the writer. Use one writer per document:
// Write() moves the collected events out.
class TChromeWriter {
 public:
  TChromeWriter(const TTraceModel& Model, const std::string& ProcessName)
      : M(Model), FProcess(ProcessName), FPid(::getpid()), FBase(Model.Coverage.FirstNs) {}

  // Events are grouped by kind, not by time; the format does not require them sorted by timestamp.
  json Write() {
    Metadata();
    for (const TTraceSlice& S : M.Slices) Slice(S);
    for (const TTraceInstant& I : M.Instants) Instant(I);
    for (const TTraceFlow& F : M.Flows) Flow(F);
    for (const TTraceCounter& C : M.Counters) Counter(C);
    if (M.Frozen) Diagnosis();
    json Out;
    Out["traceEvents"] = std::move(FEvents);
    Out["displayTimeUnit"] = "ms";
    Out["otherData"] = OtherData();
    return Out;
  }

 private:
  // Microseconds from the oldest record. The same nanoseconds always give the same double, which
  // is what binds a flow's end to the slice that starts at that moment.
  double Us(std::uint64_t Ns) const {
    // The subtraction is unsigned, so a moment before the base is clamped to 0 instead of wrapping
    // to a huge value. With a base of 1,000,000 ns, 1,002,500 ns becomes 2.5.
    return Ns <= FBase ? 0.0 : static_cast<double>(Ns - FBase) / 1000.0;
  }

  long Tid(std::size_t Track) const { return M.Tracks[Track].Id; }
  // A negative MainTrack means the model has no main track; events meant for it then go to tid 0.
  long MainTid() const { return M.MainTrack < 0 ? 0 : Tid(static_cast<std::size_t>(M.MainTrack)); }

  void Metadata() {
    FEvents.push_back({{"ph", "M"},
                       {"name", "process_name"},
                       {"pid", FPid},
                       {"tid", 0},
                       {"args", {{"name", FProcess}}}});
    for (std::size_t I = 0; I < M.Tracks.size(); ++I) {
      const TTraceTrack& T = M.Tracks[I];
      FEvents.push_back({{"ph", "M"},
                         {"name", "thread_name"},
                         {"pid", FPid},
                         {"tid", T.Id},
                         {"args", {{"name", T.Name}}}});
      // The main track gets 0 and any other its position plus one, so the main thread sorts first
      // wherever it stands in Tracks: the track at index 2 gets 3.
      FEvents.push_back({{"ph", "M"},
                         {"name", "thread_sort_index"},
                         {"pid", FPid},
                         {"tid", T.Id},
                         {"args", {{"sort_index", T.Main ? 0 : static_cast<long>(I) + 1}}}});
    }
  }

  // A complete event ("X") carries its start and duration together, so no separate end event has
  // to be matched. EndNs must not precede StartNs, as the difference is unsigned.
  void Slice(const TTraceSlice& S) {
    json E = {{"ph", "X"},
              {"name", S.Name},
              {"cat", S.Category},
              {"pid", FPid},
              {"tid", Tid(S.Track)},
              {"ts", Us(S.StartNs)},
              {"dur", static_cast<double>(S.EndNs - S.StartNs) / 1000.0},
              {"args", S.Args}};
    if (S.Alarm) E["cname"] = "terrible";
    FEvents.push_back(std::move(E));
  }

  void Instant(const TTraceInstant& I) {
    FEvents.push_back({{"ph", "i"},
                       {"s", "t"},
                       {"name", I.Name},
                       {"cat", I.Category},
                       {"pid", FPid},
                       {"tid", Tid(I.Track)},
                       {"ts", Us(I.AtNs)},
                       {"args", I.Args}});
  }

  void Flow(const TTraceFlow& F) {
    // Categories are a comma-separated list, so a held flow can be filtered as "held" and still
    // belongs to "flow".
    const std::string Category = F.Held ? "flow,held" : "flow";
    // Start and finish are paired by id, name and category, so these must stay identical in both
    // events.
    FEvents.push_back({{"ph", "s"},
                       {"id", F.Request},
                       {"name", "request"},
                       {"cat", Category},
                       {"pid", FPid},
                       {"tid", Tid(F.FromTrack)},
                       {"ts", Us(F.FromNs)}});
    // Binding point "e" attaches the arrow to the slice enclosing this timestamp; without it a
    // viewer would attach it to the next slice to start.
    FEvents.push_back({{"ph", "f"},
                       {"bp", "e"},
                       {"id", F.Request},
                       {"name", "request"},
                       {"cat", Category},
                       {"pid", FPid},
                       {"tid", Tid(F.ToTrack)},
                       {"ts", Us(F.ToNs)}});
  }

  void Counter(const TTraceCounter& C) {
    for (const auto& [At, Count] : C.Points) {
      // The unit is the key inside args, which makes it the series name within the counter.
      FEvents.push_back({{"ph", "C"},
                         {"name", C.Name},
                         {"cat", "count"},
                         {"pid", FPid},
                         {"tid", MainTid()},
                         {"ts", Us(At)},
                         {"args", {{C.Unit, Count}}}});
    }
  }

  // Scope "g" makes the marker global, not tied to one thread, and it is placed at the end of the
  // coverage.
  void Diagnosis() {
    FEvents.push_back({{"ph", "i"},
                       {"s", "g"},
                       {"name", "FROZEN"},
                       {"cat", "diagnosis"},
                       {"pid", FPid},
                       {"tid", MainTid()},
                       {"ts", Us(M.Coverage.EndNs)},
                       {"args", M.Diagnosis}});
  }

  // The times use the same base as the events, so covers_from_us comes out as 0 and the other two
  // are offsets from it.
  json OtherData() const {
    const TTraceCoverage& C = M.Coverage;
    return {{"process", FProcess},
            {"frozen", M.Frozen},
            {"records_dropped", C.RecordsDropped},
            {"retired_rings_dropped", C.RetiredRingsDropped},
            {"complete", C.Complete()},
            {"covers_from_us", Us(C.FirstNs)},
            {"covers_completely_from_us", Us(C.CompleteFromNs)},
            {"covers_to_us", Us(C.EndNs)},
            {"coverage", C.Complete() ? std::string("complete") : CoverageNote(C)}};
  }

  const TTraceModel& M;
  std::string FProcess;
  // Read once, so all events share one pid and viewers group them under one process.
  const long FPid;
  const std::uint64_t FBase;
  json FEvents = json::array();
};

}  // namespace

// dump() throws on strings that are not valid UTF-8, so the process name and the model's texts
// must be UTF-8.
std::string ChromeTraceJson(const TTraceModel& Model, const std::string& ProcessName) {
  return TChromeWriter(Model, ProcessName).Write().dump();
}

std::string ChromeTraceJson(const TTraceSnapshot& Snapshot, const std::string& ProcessName,
                            const TTraceFreeze& Freeze) {
  return ChromeTraceJson(BuildTraceModel(Snapshot, Freeze), ProcessName);
}

bool WriteChromeTrace(const std::string& Path, const TTraceSnapshot& Snapshot,
                      const std::string& ProcessName, const TTraceFreeze& Freeze,
                      std::string& Error, std::string* Note) {
  // Built once, so the note and the written text describe the same model.
  const TTraceModel Model = BuildTraceModel(Snapshot, Freeze);
  // Filled before writing, so the caller has the note even when the write fails.
  if (Note != nullptr) *Note = CoverageNote(Model.Coverage);
  const std::string Text = ChromeTraceJson(Model, ProcessName) + "\n";
  std::string Why;
  // Error is assigned only on failure; on success it keeps whatever the caller had in it.
  if (!WriteFileWhole(Path, Text, Why)) {
    Error = "cannot write the trace to " + Path + ": " + Why;
    return false;
  }
  return true;
}

}  // namespace safesync::watch_internal
