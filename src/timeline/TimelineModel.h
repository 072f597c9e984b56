// TTimeline: a trace file of the synchronize machinery (the Chrome trace event JSON that
// watch/ChromeTrace writes) read back as what a timeline draws: tracks, nested slices, the
// clicks, the request arrows and the freeze; and TTimelineSpan, the stretch of it to draw.
//
// Reading is tolerant: events of kinds it does not draw (counters, metadata it does not know)
// are skipped, so files from this program's older and newer versions both load. Plain data,
// no Qt: any thread may make and read one; nothing is shared.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

// What a slice is, as the timeline colours it.
enum class TSliceKind {
  Pass,
  Request,
  WaitFor,
  WaitSlice,
  NeverEnds,  // the WaitFor that can never end
  Sleep,
  Execute,
  Synchronize,
  HeldNeeded,  // the held request the never-ending WaitFor needs
  HeldOther,   // another held request
  Gate,
};

struct TBatchEntry {
  long Position = 0;
  std::string Thread;
  bool Held = false;
};

// Times are in microseconds from the trace's first record.
struct TTimelineSlice {
  std::size_t Track = 0;  // index into TTimeline::Tracks
  double Start = 0, End = 0;
  int Depth = 0;  // 0 outermost on its track
  TSliceKind Kind = TSliceKind::Execute;
  std::string Name;
  long Pass = -1, Position = -1;  // passes and requests
  bool Unfinished = false;
  std::vector<TBatchEntry> Batch;  // passes
};

struct TTimelineTrack {
  std::string Name;
  bool Main = false;
  int Depth = 1;  // rows its slices need
};

struct TTimelineFlow {
  std::size_t FromTrack = 0, ToTrack = 0;
  double From = 0, To = 0;
  bool Held = false;  // to the pass that took a request it never ran
};

struct TTimeline {
  std::vector<TTimelineTrack> Tracks;  // main first, then in the file's order
  std::vector<TTimelineSlice> Slices;  // by track, then start
  std::vector<TTimelineFlow> Flows;
  std::vector<double> Clicks;      // when each click began making its threads
  std::vector<long> ClickNumbers;  // each one's number, from its threads' names (0: unknown)
  std::optional<double> FrozenAt;  // when the freeze was diagnosed
  std::string Diagnosis;           // its text, if frozen
  std::string Process;
  double End = 0;  // the last moment the trace covers
  std::optional<std::size_t> MainTrack;
};

// False, with Error saying why, when Text is not such a trace (bad JSON, no traceEvents).
bool ReadTimeline(const std::string& Text, TTimeline& Out, std::string& Error);

// A stretch of the trace, in microseconds.
struct TTimelineSpan {
  double From = 0, To = 0;
};

// Which stretch: the whole trace; the last click to the end (the freeze, for a frozen trace:
// the click that froze it); or the times given.
struct TSpanChoice {
  enum class TKind { All, LastClick, Between } Kind = TKind::LastClick;
  double FromMs = 0, ToMs = 0;  // Between
};
TTimelineSpan ChooseSpan(const TTimeline& Timeline, const TSpanChoice& Choice);

// "all", "last-click", or "FROM-TO" in milliseconds ("12.5-40"); false for anything else.
bool ParseSpanChoice(const std::string& Text, TSpanChoice& Out);
