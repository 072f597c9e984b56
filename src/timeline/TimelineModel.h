// TTimeline: a trace file of the synchronize machinery (the Chrome trace event JSON that
// watch/ChromeTrace writes) read back as what a timeline draws: tracks, nested slices, the
// clicks, the request arrows and the freeze; and TTimelineSpan, the stretch of it to draw.
//
// Reading is tolerant of what it does not draw: events of kinds it does not know (counters,
// other metadata) and fields it does not use are skipped, so files from this program's older and
// newer versions both load. It is strict about what it draws: a field it uses with the wrong
// type, a time that is missing, negative or past what a double holds, is refused. Input is
// bounded: a trace larger than the limit (kTraceSizeLimit unless the caller says otherwise) is
// refused before it is read, and so is JSON nested deeper than a trace ever is; and a file that
// does not come whole within kTraceReadTime (a pipe or a device whose writer stays silent) is
// refused once that time is up.
//
// Plain data, no Qt: any thread may read a trace and use the result; nothing is shared.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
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
  std::string Thread;             // requests: the thread whose request it is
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

// A wait that can never end, as the freeze's diagnosis in the trace gives it: the thread it
// awaits, and that thread's request, held (not yet run) at Position of pass Pass's batch behind
// the request running at RunningPosition; or (not Held) running at Position of pass Pass, further
// down the main thread's stack.
struct TTimelineStuckWait {
  std::string Awaited;
  bool Held = false;
  long Pass = -1, Position = -1, RunningPosition = -1;
};

struct TTimeline {
  std::vector<TTimelineTrack> Tracks;  // main first, then in the file's order
  std::vector<TTimelineSlice> Slices;  // by track, then start
  std::vector<TTimelineFlow> Flows;
  std::vector<double> Clicks;             // when each click began making its threads
  std::vector<long> ClickNumbers;         // each one's number, from its threads' names (0: unknown)
  std::optional<double> FrozenAt;         // when the freeze was diagnosed
  std::string Diagnosis;                  // its text, if frozen
  long AwayFromLoopMs = 0;                // if frozen: how long the main thread had been away
  std::vector<TTimelineStuckWait> Stuck;  // if frozen: the waits that can never end
  std::string Process;
  long Pid = 0;    // the process's number, if the trace gives it
  double End = 0;  // the last moment the trace covers
  std::optional<std::size_t> MainTrack;
};

// The largest trace read: four times the largest this program writes (a freeze of 5,000 pairs,
// 14 MB); reading one this size takes about 0.7 GB and a few seconds.
inline constexpr std::size_t kTraceSizeLimit = std::size_t{64} << 20;
// The longest a trace file is read for. A regular file of kTraceSizeLimit reads in well under a
// second; only a pipe or a device can keep a reader waiting, and none is waited on for longer.
inline constexpr std::chrono::seconds kTraceReadTime{30};

// The trace reader, from bytes or from a file. True with Out filled; or false with Out as it was
// and Error one line saying why, in words, without the JSON library's own text: the input is
// past Limit bytes, empty, cut off, not JSON, JSON but not a trace, or a trace with an event
// that breaks the format ("event 12: \"ts\" is a string, not a number").
bool ReadTimeline(std::string_view Text, TTimeline& Out, std::string& Error,
                  std::size_t Limit = kTraceSizeLimit);
// The same from the file at Path, which is refused when it cannot be opened, is a folder or is
// past Limit bytes (a regular file by its size before anything is read; a pipe or a device once
// Limit + 1 bytes came) or, being a pipe or a device, has not come whole within
// kTraceReadTime. Error does not repeat Path.
bool ReadTimelineFile(const std::string& Path, TTimeline& Out, std::string& Error,
                      std::size_t Limit = kTraceSizeLimit);
// ReadTimelineFile with a time of Within in place of kTraceReadTime.
bool ReadTimelineFileWithin(const std::string& Path, std::chrono::milliseconds Within,
                            TTimeline& Out, std::string& Error);
// The same for the file Name in the open folder DirFd (a link there is refused, not followed),
// keeping the bytes read in Bytes when it is not null, so that they can be saved again as they
// were. deadlock-lab --draw and safesync-explain read every trace through these.
bool ReadTimelineFileAt(int DirFd, const std::string& Name, TTimeline& Out, std::string& Error,
                        std::string* Bytes = nullptr, std::size_t Limit = kTraceSizeLimit);
// ReadTimelineFile, keeping the bytes read in Bytes.
bool ReadTimelineFile(const std::string& Path, TTimeline& Out, std::string& Error,
                      std::string& Bytes, std::size_t Limit = kTraceSizeLimit);

// A stretch of the trace, in microseconds.
struct TTimelineSpan {
  double From = 0, To = 0;
};

// Which stretch: the whole trace; the last click to the end (the freeze, for a frozen trace:
// the click that froze it); or the times given.
struct TSpanChoice {
  enum class TKind { All, LastClick, Between } Kind = TKind::LastClick;
  double FromMs = 0, ToMs = 0;  // Between: finite, 0 <= FromMs < ToMs
};
// The stretch, cut to what the trace covers.
TTimelineSpan ChooseSpan(const TTimeline& Timeline, const TSpanChoice& Choice);
// Why Choice shows nothing of Timeline (times that start at or after its end), or nothing when
// it shows some of it; all and last-click always do.
std::optional<std::string> SpanMissesTrace(const TTimeline& Timeline, const TSpanChoice& Choice);

// "all", "last-click", or "FROM-TO" in milliseconds ("12.5-40"), both finite; false for anything
// else.
bool ParseSpanChoice(const std::string& Text, TSpanChoice& Out);
