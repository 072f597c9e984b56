#include "timeline/TimelineModel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

namespace {

using json = nlohmann::json;

// Threads made closer than this to the one before are the same click, when their names do not
// say: a click makes its pairs in one go on the main thread.
constexpr double kClickGapUs = 1000.0;

// A trace nests four deep ({"traceEvents": [{"args": {"batch": [{...}]}}]}); past this the input
// is something else, and deeper nesting would only cost stack and memory.
constexpr int kMaxNesting = 32;

// What is wrong with an event, as the one line the reader reports.
struct TBadTrace {
  std::string What;
};

bool StartsWith(const std::string& Text, const char* Prefix) { return Text.rfind(Prefix, 0) == 0; }

std::string Megabytes(std::size_t Bytes) {
  char Text[32];
  std::snprintf(Text, sizeof Text, "%.1f MiB", static_cast<double>(Bytes) / (1 << 20));
  return Text;
}

std::string TooLarge(std::size_t Limit) {
  return "the trace is larger than the " + Megabytes(Limit) + " a trace may have";
}

// How deep arrays and objects nest in Text, stopping once past kMaxNesting.
int Nesting(std::string_view Text) {
  int Depth = 0, Deepest = 0;
  bool InString = false, Escaped = false;
  for (const char C : Text) {
    if (InString) {
      if (Escaped)
        Escaped = false;
      else if (C == '\\')
        Escaped = true;
      else if (C == '"')
        InString = false;
    } else if (C == '"') {
      InString = true;
    } else if (C == '[' || C == '{') {
      Deepest = std::max(Deepest, ++Depth);
      if (Deepest > kMaxNesting) break;
    } else if (C == ']' || C == '}') {
      --Depth;
    }
  }
  return Deepest;
}

// The fields of one object of the trace (an event, its args, a batch entry), read by their
// types: a field that is absent gives the default, one of the wrong type is refused.
class TFields {
 public:
  TFields(const json& Object, std::string Where) : O(Object), FWhere(std::move(Where)) {}

  bool Has(const char* Name) const { return O.contains(Name); }

  std::string Text(const char* Name) const {
    const json* F = Find(Name, json::value_t::string, "a string");
    return F ? F->get<std::string>() : std::string();
  }

  bool Flag(const char* Name) const {
    const json* F = Find(Name, json::value_t::boolean, "true or false");
    return F && F->get<bool>();
  }

  long Whole(const char* Name, long Default) const {
    auto It = O.find(Name);
    if (It == O.end() || It->is_null()) return Default;
    if (!It->is_number_integer()) Refuse(Name, *It, "a whole number");
    return It->get<long>();
  }

  // A time in microseconds: a number, at least 0.
  double Time(const char* Name) const {
    auto It = O.find(Name);
    if (It == O.end()) throw TBadTrace{FWhere + ": no \"" + Name + "\""};
    if (!It->is_number()) Refuse(Name, *It, "a number");
    const double T = It->get<double>();
    if (T < 0) throw TBadTrace{FWhere + ": \"" + Name + "\" is negative (" + It->dump() + ")"};
    return T;
  }

  // A number or a string that names something (a flow's id), as a key that tells them apart.
  std::string Key(const char* Name) const {
    auto It = O.find(Name);
    if (It != O.end() && It->is_string()) return "s" + It->get<std::string>();
    if (It != O.end() && It->is_number()) return "n" + It->dump();
    if (It == O.end()) return {};
    Refuse(Name, *It, "a number or a string");
  }

  // A nested object, or an empty one when absent.
  TFields Object(const char* Name) const {
    const json* F = Find(Name, json::value_t::object, "an object");
    return {F ? *F : Empty(), FWhere + " " + Name};
  }

  // A nested array, or nothing when absent.
  const json* Array(const char* Name) const { return Find(Name, json::value_t::array, "a list"); }

  const std::string& Where() const { return FWhere; }

 private:
  static const json& Empty() {
    static const json E = json::object();
    return E;
  }

  const json* Find(const char* Name, json::value_t Type, const char* Wanted) const {
    auto It = O.find(Name);
    if (It == O.end() || It->is_null()) return nullptr;
    if (It->type() != Type) Refuse(Name, *It, Wanted);
    return &*It;
  }

  [[noreturn]] void Refuse(const char* Name, const json& Value, const char* Wanted) const {
    throw TBadTrace{FWhere + ": \"" + Name + "\" is " + Article(Value) + Value.type_name() +
                    ", not " + Wanted};
  }

  static const char* Article(const json& Value) {
    return Value.is_object() || Value.is_array() ? "an " : Value.is_null() ? "" : "a ";
  }

  const json& O;
  std::string FWhere;
};

TSliceKind KindOf(const std::string& Category, const TFields& Args) {
  if (Args.Flag("never_ends")) return TSliceKind::NeverEnds;
  if (Args.Flag("held"))
    return Args.Flag("awaited_by_stuck_wait") ? TSliceKind::HeldNeeded : TSliceKind::HeldOther;
  const std::string First = Category.substr(0, Category.find(','));
  if (First == "pass") return TSliceKind::Pass;
  if (First == "request") return TSliceKind::Request;
  if (First == "waitfor") return TSliceKind::WaitFor;
  if (First == "wait") return TSliceKind::WaitSlice;
  if (First == "sleep") return TSliceKind::Sleep;
  if (First == "synchronize") return TSliceKind::Synchronize;
  if (First == "gate") return TSliceKind::Gate;
  return TSliceKind::Execute;
}

std::vector<TBatchEntry> BatchOf(const TFields& Args) {
  std::vector<TBatchEntry> Batch;
  const json* List = Args.Array("batch");
  if (List == nullptr) return Batch;
  for (const json& E : *List) {
    if (!E.is_object()) throw TBadTrace{Args.Where() + " batch: an entry is not an object"};
    const TFields Entry(E, Args.Where() + " batch");
    Batch.push_back({Entry.Whole("position", -1), Entry.Text("thread"), Entry.Flag("held")});
  }
  return Batch;
}

std::vector<TTimelineStuckWait> StuckWaitsOf(const TFields& Args) {
  std::vector<TTimelineStuckWait> Stuck;
  const json* List = Args.Array("stuck_waits");
  if (List == nullptr) return Stuck;
  for (const json& E : *List) {
    if (!E.is_object()) throw TBadTrace{Args.Where() + " stuck_waits: an entry is not an object"};
    const TFields W(E, Args.Where() + " stuck_waits");
    TTimelineStuckWait S;
    S.Awaited = W.Text("awaited");
    S.Held = W.Text("kind") == "held";
    S.Pass = W.Whole(S.Held ? "held_in_pass" : "running_in_pass", -1);
    S.Position = W.Whole(S.Held ? "held_position" : "running_position", -1);
    S.RunningPosition = W.Whole("running_position", -1);
    Stuck.push_back(std::move(S));
  }
  return Stuck;
}

// A thread made or resumed: where, when, and the click its name gives ("made click 12 pair 3
// target"), 0 if none.
struct TMade {
  long Tid;
  double At;
  long Click;
};

// The 6 steps over "click " and strtol stops at the first character that is no digit: "made click
// 12 pair 3 target" gives 12. A name with no number there gives 0, which means unknown.
long ClickNumber(const std::string& Name) {
  const std::size_t At = Name.find("click ");
  return At == std::string::npos ? 0 : std::strtol(Name.c_str() + At + 6, nullptr, 10);
}

// A flow's end, waiting for the start with its id.
struct TFlowPoint {
  long Tid;
  double At;
  bool Held;
};

struct TReader {
  TTimeline& T;
  std::map<long, std::size_t> TrackOf;  // tid -> track
  std::map<long, long> SortIndex;
  std::vector<TMade> Made;
  std::map<std::string, TFlowPoint> FlowStarts;  // by id
  std::vector<std::pair<std::string, TFlowPoint>> FlowEnds;

  // A track is made at the first event that mentions its thread, under a provisional name such as
  // "thread 7". A thread_name event replaces the name whether it comes before or after the slices.
  std::size_t Track(long Tid) {
    auto It = TrackOf.find(Tid);
    if (It != TrackOf.end()) return It->second;
    T.Tracks.push_back({"thread " + std::to_string(Tid), false, 1});
    return TrackOf[Tid] = T.Tracks.size() - 1;
  }

  void Event(const TFields& E) {
    const std::string Ph = E.Text("ph");
    if (Ph == "M") Metadata(E);
    if (Ph == "X") Slice(E);
    if (Ph == "i" || Ph == "I") Instant(E);
    if ((Ph == "s" || Ph == "f") && E.Has("id")) Flow(E, Ph == "s");
  }

  void Metadata(const TFields& E) {
    const std::string Name = E.Text("name");
    const TFields Args = E.Object("args");
    const long Tid = E.Whole("tid", 0);
    if (Name == "process_name") {
      T.Process = Args.Text("name");
      T.Pid = E.Whole("pid", 0);
    }
    if (Name == "thread_name") {
      TTimelineTrack& Tr = T.Tracks[Track(Tid)];
      if (Args.Has("name")) Tr.Name = Args.Text("name");
      Tr.Main = Tr.Name == "main";
    }
    if (Name == "thread_sort_index") SortIndex[Tid] = Args.Whole("sort_index", 0);
  }

  void Slice(const TFields& E) {
    const TFields Args = E.Object("args");
    TTimelineSlice S;
    S.Track = Track(E.Whole("tid", 0));
    S.Start = E.Time("ts");
    S.End = S.Start + E.Time("dur");
    if (!std::isfinite(S.End))
      throw TBadTrace{E.Where() + ": \"ts\" + \"dur\" is past any time a trace can hold"};
    S.Name = E.Text("name");
    S.Kind = KindOf(E.Text("cat"), Args);
    S.Thread = Args.Text("thread");
    S.Pass = Args.Whole("pass", -1);
    S.Position = Args.Whole("position", -1);
    S.Unfinished = Args.Flag("unfinished");
    if (S.Kind == TSliceKind::Pass) S.Batch = BatchOf(Args);
    T.End = std::max(T.End, S.End);
    T.Slices.push_back(std::move(S));
  }

  void Instant(const TFields& E) {
    const std::string Name = E.Text("name");
    const double At = E.Time("ts");
    if (Name == "FROZEN") {
      T.FrozenAt = At;
      const TFields Args = E.Object("args");
      T.Diagnosis = Args.Text("diagnosis");
      T.AwayFromLoopMs = Args.Whole("away_from_loop_ms", 0);
      T.Stuck = StuckWaitsOf(Args);
      T.End = std::max(T.End, At);
    } else if (E.Text("cat") == "thread" &&
               (StartsWith(Name, "made ") || StartsWith(Name, "resumed "))) {
      Made.push_back({E.Whole("tid", 0), At, ClickNumber(Name)});
    }
  }

  void Flow(const TFields& E, bool Start) {
    const std::string Id = FlowId(E);
    const TFlowPoint Point{E.Whole("tid", 0), E.Time("ts"),
                           E.Text("cat").find("held") != std::string::npos};
    if (Start)
      FlowStarts[Id] = Point;
    else
      FlowEnds.push_back({Id, Point});
  }

  static std::string FlowId(const TFields& E) { return E.Key("id"); }
  // Tracks sorted main first, then by their sort index; slices and flows renumbered.
  void SortTracks() {
    std::vector<std::pair<long, std::size_t>> Order;  // (sort key, old index)
    for (const auto& [Tid, Index] : TrackOf) {
      auto It = SortIndex.find(Tid);
      const long Key = T.Tracks[Index].Main ? -1 : It != SortIndex.end() ? It->second : 1L << 30;
      Order.push_back({Key, Index});
    }
    std::stable_sort(Order.begin(), Order.end());
    std::vector<std::size_t> NewIndex(T.Tracks.size());
    std::vector<TTimelineTrack> Tracks;
    for (const auto& [Key, Old] : Order) {
      NewIndex[Old] = Tracks.size();
      Tracks.push_back(T.Tracks[Old]);
    }
    T.Tracks = std::move(Tracks);
    for (TTimelineSlice& S : T.Slices) S.Track = NewIndex[S.Track];
    for (TTimelineFlow& F : T.Flows) {
      F.FromTrack = NewIndex[F.FromTrack];
      F.ToTrack = NewIndex[F.ToTrack];
    }
    for (std::size_t I = 0; I < T.Tracks.size(); ++I)
      if (T.Tracks[I].Main) T.MainTrack = I;
  }

  // Nesting depth of each slice on its track, and the rows each track needs.
  void Nest() {
    // Of two slices that start together the longer comes first, so an enclosing slice is met
    // before what it encloses.
    std::sort(T.Slices.begin(), T.Slices.end(),
              [](const TTimelineSlice& A, const TTimelineSlice& B) {
                if (A.Track != B.Track) return A.Track < B.Track;
                if (A.Start != B.Start) return A.Start < B.Start;
                return A.End > B.End;
              });
    std::vector<const TTimelineSlice*> Stack;
    std::size_t Track = ~std::size_t{0};
    // The stack holds the slices that may enclose the current one; those that end before it does
    // are popped, and what remains is its depth. With 0-100, 10-40 and 50-60 on one track, 10-40
    // gets depth 1, is popped as 40 < 60, and 50-60 gets depth 1 too. The pointers stay valid
    // because nothing is added to Slices here.
    for (TTimelineSlice& S : T.Slices) {
      if (S.Track != Track) {
        Stack.clear();
        Track = S.Track;
      }
      while (!Stack.empty() && Stack.back()->End < S.End - 1e-6) Stack.pop_back();
      S.Depth = static_cast<int>(Stack.size());
      T.Tracks[S.Track].Depth = std::max(T.Tracks[S.Track].Depth, S.Depth + 1);
      Stack.push_back(&S);
    }
  }

  void Clicks(long MainTid) {
    std::sort(Made.begin(), Made.end(), [](const TMade& A, const TMade& B) { return A.At < B.At; });
    double Last = -1e300;
    for (const TMade& M : Made) {
      if (M.Tid != MainTid) continue;
      // A new click when the threads' names say so (a later click), or, unnamed, after a gap.
      // Names only count up: where a ring lost its oldest records, an early thread may be
      // named after a later namesake at its address.
      const bool Named = M.Click > 0 && !T.ClickNumbers.empty() && T.ClickNumbers.back() > 0;
      if (T.Clicks.empty() ||
          (Named ? M.Click > T.ClickNumbers.back() : M.At - Last > kClickGapUs)) {
        T.Clicks.push_back(M.At);
        T.ClickNumbers.push_back(M.Click);
      }
      Last = M.At;
    }
  }
};

// The document, or why Text is none: the parser's position in words, not its message.
std::optional<json> ParseJson(std::string_view Text, std::string& Error) {
  if (Text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    Error = "the trace is empty";
    return std::nullopt;
  }
  if (Nesting(Text) > kMaxNesting) {
    Error = "not a trace file: JSON nested more than " + std::to_string(kMaxNesting) + " deep";
    return std::nullopt;
  }
  try {
    return json::parse(Text);
  } catch (const json::parse_error& E) {
    // Past the last byte, or in the parser's own words: the input ran out. Only the position
    // is shown.
    const bool CutShort = E.byte > Text.size() ||
                          std::string_view(E.what()).find("end of input") != std::string::npos;
    Error = CutShort ? "the trace breaks off at its end (byte " + std::to_string(Text.size()) +
                           "): a file cut short?"
                     : "the trace is not valid JSON: a fault at byte " + std::to_string(E.byte);
  } catch (const json::exception& E) {
    constexpr int kNumberOverflow = 406;  // the parser's id for a number past a double
    Error = E.id == kNumberOverflow ? "the trace is not valid JSON: a number too large for a double"
                                    : "the trace is not valid JSON";
  }
  return std::nullopt;
}

bool ReadEvents(const json& Doc, TTimeline& Out, std::string& Error) {
  auto Events = Doc.is_object() ? Doc.find("traceEvents") : Doc.end();
  if (!Doc.is_object() || Events == Doc.end() || !Events->is_array()) {
    Error = "valid JSON, but not a trace file of this program (no \"traceEvents\" list)";
    return false;
  }
  TReader R{Out, {}, {}, {}, {}, {}};
  try {
    std::size_t Index = 0;
    for (const json& E : *Events) {
      ++Index;
      if (E.is_object()) R.Event(TFields(E, "event " + std::to_string(Index)));
    }
  } catch (const TBadTrace& Bad) {
    Error = "not a trace file of this program: " + Bad.What;
    return false;
  }
  for (const auto& [Id, End] : R.FlowEnds) {
    auto It = R.FlowStarts.find(Id);
    if (It == R.FlowStarts.end()) continue;
    const TFlowPoint& Start = It->second;
    Out.Flows.push_back({R.Track(Start.Tid), R.Track(End.Tid), Start.At, End.At, Start.Held});
  }
  long MainTid = 0;
  for (const auto& [Tid, Index] : R.TrackOf)
    if (Out.Tracks[Index].Main) MainTid = Tid;
  R.Clicks(MainTid);
  R.SortTracks();
  R.Nest();
  return true;
}

}  // namespace

bool ReadTimeline(std::string_view Text, TTimeline& Out, std::string& Error, std::size_t Limit) {
  if (Text.size() > Limit) {
    Error = TooLarge(Limit);
    return false;
  }
  const std::optional<json> Doc = ParseJson(Text, Error);
  if (!Doc) return false;
  TTimeline Read;
  if (!ReadEvents(*Doc, Read, Error)) return false;
  Out = std::move(Read);
  return true;
}

namespace {

std::string Failed(const char* What) { return std::string(What) + ": " + std::strerror(errno); }

using TReadClock = std::chrono::steady_clock;

std::string TooSlow(std::chrono::milliseconds Within) {
  char Text[160];
  std::snprintf(Text, sizeof Text,
                "the trace did not come whole within the %.0f s a trace may take to read (a pipe "
                "or a device held open and not written)",
                std::chrono::duration<double>(Within).count());
  return Text;
}

// Waits until Fd (not blocking) has bytes or an end, or the deadline is past: false once it is.
bool AwaitBytes(int Fd, TReadClock::time_point Deadline) {
  for (;;) {
    const auto Left =
        std::chrono::ceil<std::chrono::milliseconds>(Deadline - TReadClock::now()).count();
    if (Left <= 0) return false;
    pollfd P{Fd, POLLIN, 0};
    const int Ready = ::poll(&P, 1, static_cast<int>(std::min<long long>(Left, 1000)));
    if (Ready > 0) return true;
    if (Ready < 0 && errno != EINTR) return true;  // let the read say what is wrong
  }
}

// The whole of Fd (opened not blocking), if it holds at most Limit bytes and comes by Deadline;
// false with Error set if not.
bool ReadBounded(int Fd, std::size_t Limit, TReadClock::time_point Deadline,
                 std::chrono::milliseconds Within, std::string& Text, std::string& Error) {
  struct stat St {};
  if (::fstat(Fd, &St) != 0) {
    Error = Failed("cannot read the trace");
    return false;
  }
  if (S_ISDIR(St.st_mode)) {
    Error = "a folder, not a trace file";
    return false;
  }
  const bool Regular = S_ISREG(St.st_mode);
  if (Regular && static_cast<std::uintmax_t>(St.st_size) > Limit) {
    Error = TooLarge(Limit);
    return false;
  }
  // A regular file's size is known (one byte more shows that it grew); a pipe or a device says
  // none, so the room grows as bytes come, to one past the limit.
  const std::size_t Room = Limit == SIZE_MAX ? Limit : Limit + 1;
  Text.resize(
      std::min(Room, Regular ? static_cast<std::size_t>(St.st_size) + 1 : std::size_t{1} << 16));
  std::size_t Got = 0;
  for (;;) {
    if (Got == Text.size()) {
      if (Got > Limit) {
        Error = TooLarge(Limit);
        return false;
      }
      Text.resize(std::min(Room, Text.size() * 2));
    }
    if (TReadClock::now() >= Deadline) {  // a device that never ends counts too
      Error = TooSlow(Within);
      return false;
    }
    const ssize_t N = ::read(Fd, Text.data() + Got, Text.size() - Got);
    if (N < 0 && errno == EINTR) continue;
    if (N < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!AwaitBytes(Fd, Deadline)) {
        Error = TooSlow(Within);
        return false;
      }
      continue;
    }
    if (N < 0) {
      Error = Failed("cannot read the trace");
      return false;
    }
    if (N == 0) break;
    Got += static_cast<std::size_t>(N);
  }
  Text.resize(Got);
  return true;
}

// Opens Name under DirFd (AT_FDCWD: a path) and reads it through the reader, for at most Within;
// Follow: whether a link at Name is followed.
bool ReadOpened(int DirFd, const std::string& Name, bool Follow, TTimeline& Out, std::string& Error,
                std::string* Bytes, std::size_t Limit,
                std::chrono::milliseconds Within = kTraceReadTime) {
  const auto Deadline = TReadClock::now() + Within;
  // Not blocking, in the open (a pipe nobody writes to then reads as empty) and in every read
  // (a pipe held open and not written is waited on only until the deadline).
  const int Fd = ::openat(DirFd, Name.c_str(),
                          O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (Follow ? 0 : O_NOFOLLOW));
  if (Fd < 0) {
    Error = !Follow && errno == ELOOP ? std::string("a link, not a trace file")
                                      : Failed("cannot read the trace");
    return false;
  }
  std::string Text;
  const bool Read = ReadBounded(Fd, Limit, Deadline, Within, Text, Error);
  ::close(Fd);
  if (!Read || !ReadTimeline(Text, Out, Error, Limit)) return false;
  if (Bytes != nullptr) *Bytes = std::move(Text);
  return true;
}

}  // namespace

bool ReadTimelineFile(const std::string& Path, TTimeline& Out, std::string& Error,
                      std::size_t Limit) {
  return ReadOpened(AT_FDCWD, Path, true, Out, Error, nullptr, Limit);
}

bool ReadTimelineFileWithin(const std::string& Path, std::chrono::milliseconds Within,
                            TTimeline& Out, std::string& Error) {
  return ReadOpened(AT_FDCWD, Path, true, Out, Error, nullptr, kTraceSizeLimit, Within);
}

bool ReadTimelineFile(const std::string& Path, TTimeline& Out, std::string& Error,
                      std::string& Bytes, std::size_t Limit) {
  return ReadOpened(AT_FDCWD, Path, true, Out, Error, &Bytes, Limit);
}

bool ReadTimelineFileAt(int DirFd, const std::string& Name, TTimeline& Out, std::string& Error,
                        std::string* Bytes, std::size_t Limit) {
  return ReadOpened(DirFd, Name, false, Out, Error, Bytes, Limit);
}

TTimelineSpan ChooseSpan(const TTimeline& T, const TSpanChoice& Choice) {
  const double End = std::max(T.End, 1.0);
  switch (Choice.Kind) {
    case TSpanChoice::TKind::All:
      return {0, End};
    case TSpanChoice::TKind::Between: {
      const double From = std::clamp(Choice.FromMs * 1000.0, 0.0, End);
      return {From, std::clamp(Choice.ToMs * 1000.0, From, End)};
    }
    case TSpanChoice::TKind::LastClick:
      break;
  }
  if (T.Clicks.empty()) return {0, End};
  // A little before the click, so its first slices are not cut at the edge.
  const double Click = T.Clicks.back();
  return {std::clamp(Click - 200.0, 0.0, End), End};
}

std::optional<std::string> SpanMissesTrace(const TTimeline& T, const TSpanChoice& Choice) {
  const double End = std::max(T.End, 1.0);
  if (Choice.Kind != TSpanChoice::TKind::Between || Choice.FromMs * 1000.0 < End)
    return std::nullopt;
  char Text[160];
  std::snprintf(Text, sizeof Text,
                "the span %g-%g ms starts after the trace, which ends at %.3f ms", Choice.FromMs,
                Choice.ToMs, End / 1000.0);
  return Text;
}

bool ParseSpanChoice(const std::string& Text, TSpanChoice& Out) {
  if (Text == "all") {
    Out = {TSpanChoice::TKind::All, 0, 0};
    return true;
  }
  if (Text == "last-click") {
    Out = {TSpanChoice::TKind::LastClick, 0, 0};
    return true;
  }
  const std::size_t Dash = Text.find('-', 1);
  if (Dash == std::string::npos) return false;
  const std::string From = Text.substr(0, Dash), To = Text.substr(Dash + 1);
  char* FromEnd = nullptr;
  char* ToEnd = nullptr;
  const double F = std::strtod(From.c_str(), &FromEnd);
  const double T = std::strtod(To.c_str(), &ToEnd);
  if (From.empty() || To.empty() || *FromEnd != '\0' || *ToEnd != '\0' || !std::isfinite(F) ||
      !std::isfinite(T) || F < 0 || T <= F)
    return false;
  Out = {TSpanChoice::TKind::Between, F, T};
  return true;
}
