/*
 * Turns the text of a Chrome trace event JSON into a TTimeline and picks the stretch of it to
 * show. ReadTimeline walks the event list once, and a TReader writes tracks and slices straight
 * into the output. Flow ends and thread-making events are put aside, since pairing and click
 * grouping need facts that may come later in the file. Then come the flows, the clicks, the
 * sorting of the tracks and the nesting, in that order, because sorting renumbers the tracks.
 * ChooseSpan and ParseSpanChoice work apart from the reader, on a finished timeline and on an
 * option's text.
 */
#include "timeline/TimelineModel.h"

#include <algorithm>
#include <cstdlib>
#include <nlohmann/json.hpp>

namespace {

using json = nlohmann::json;

// Threads made closer than this to the one before are the same click, when their names do not
// say: a click makes its pairs in one go on the main thread.
constexpr double kClickGapUs = 1000.0;

bool StartsWith(const std::string& Text, const char* Prefix) { return Text.rfind(Prefix, 0) == 0; }

// The flags in the arguments outrank the category: a held request is shown as held whatever its
// category says. Of a comma-separated category only the first word counts, so "wait,main" is read
// as "wait". An unknown word falls through to Execute.
TSliceKind KindOf(const std::string& Category, const json& Args) {
  if (Args.value("never_ends", false)) return TSliceKind::NeverEnds;
  if (Args.value("held", false))
    return Args.value("awaited_by_stuck_wait", false) ? TSliceKind::HeldNeeded
                                                      : TSliceKind::HeldOther;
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

// A missing or non-numeric argument gives -1, the same value an unset Pass or Position has in
// TTimelineSlice.
long LongArg(const json& Args, const char* Name) {
  auto It = Args.find(Name);
  return It != Args.end() && It->is_number() ? It->get<long>() : -1;
}

// Entries that are not objects are skipped; an entry without a numeric position stays in the batch
// with position -1.
std::vector<TBatchEntry> BatchOf(const json& Args) {
  std::vector<TBatchEntry> Batch;
  auto It = Args.find("batch");
  if (It == Args.end() || !It->is_array()) return Batch;
  for (const json& E : *It) {
    if (!E.is_object()) continue;
    Batch.push_back(
        {LongArg(E, "position"), E.value("thread", std::string()), E.value("held", false)});
  }
  return Batch;
}

double Number(const json& E, const char* Name) {
  auto It = E.find(Name);
  return It != E.end() && It->is_number() ? It->get<double>() : 0.0;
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

// Fills the timeline it refers to. The indices in TrackOf hold only until SortTracks, which
// reorders the tracks without updating this map, so Track must not be called after it.
struct TReader {
  TTimeline& T;
  std::map<long, std::size_t> TrackOf;  // tid -> track
  std::map<long, long> SortIndex;

  // A track is made at the first event that mentions its thread, under a provisional name such as
  // "thread 7". A thread_name event replaces the name whether it comes before or after the slices.
  std::size_t Track(long Tid) {
    auto It = TrackOf.find(Tid);
    if (It != TrackOf.end()) return It->second;
    T.Tracks.push_back({"thread " + std::to_string(Tid), false, 1});
    return TrackOf[Tid] = T.Tracks.size() - 1;
  }

  void Metadata(const json& E) {
    const std::string Name = E.value("name", std::string());
    const json Args = E.value("args", json::object());
    const long Tid = E.value("tid", 0L);
    if (Name == "process_name") T.Process = Args.value("name", std::string());
    if (Name == "thread_name") {
      TTimelineTrack& Tr = T.Tracks[Track(Tid)];
      Tr.Name = Args.value("name", Tr.Name);
      Tr.Main = Tr.Name == "main";
    }
    // Kept by tid, apart from the tracks: a sort index alone does not make a track.
    if (Name == "thread_sort_index") SortIndex[Tid] = Args.value("sort_index", 0L);
  }

  void Slice(const json& E) {
    const json Args = E.value("args", json::object());
    TTimelineSlice S;
    S.Track = Track(E.value("tid", 0L));
    S.Start = Number(E, "ts");
    // A negative duration counts as zero, so End is never before Start.
    S.End = S.Start + std::max(0.0, Number(E, "dur"));
    S.Name = E.value("name", std::string());
    S.Kind = KindOf(E.value("cat", std::string()), Args);
    S.Pass = LongArg(Args, "pass");
    S.Position = LongArg(Args, "position");
    S.Unfinished = Args.value("unfinished", false);
    if (S.Kind == TSliceKind::Pass) S.Batch = BatchOf(Args);
    T.End = std::max(T.End, S.End);
    T.Slices.push_back(std::move(S));
  }

  void Instant(const json& E, std::vector<TMade>& Made) {
    const std::string Name = E.value("name", std::string());
    const double At = Number(E, "ts");
    if (Name == "FROZEN") {
      T.FrozenAt = At;
      T.Diagnosis = E.value("args", json::object()).value("diagnosis", std::string());
      T.End = std::max(T.End, At);
    } else if (E.value("cat", std::string()) == "thread" &&
               (StartsWith(Name, "made ") || StartsWith(Name, "resumed "))) {
      // Only collected here. Which thread is the main one is known for certain only after all the
      // metadata has been read.
      Made.push_back({E.value("tid", 0L), At, ClickNumber(Name)});
    }
  }

  // Tracks sorted main first, then by their sort index; slices and flows renumbered.
  void SortTracks() {
    // Main gets key -1 and a track without a sort index 1 << 30, so it lands behind those with
    // ordinary indices. Equal keys fall back to the old index, which is the order of first
    // mention. With main at old index 2, a worker at 0 with sort index 5 and one at 1 without, the
    // new order is 2, 0, 1.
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
    // Slices and flows hold track numbers, so both must follow the move or they would point at
    // other threads.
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

  void Clicks(std::vector<TMade>& Made, long MainTid) {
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
      // The gap is measured from the previous thread, not from the click's start: unnamed threads
      // at 0, 800 and 1600 us are one click, though they span more than kClickGapUs.
      Last = M.At;
    }
  }
};

}  // namespace

bool ReadTimeline(const std::string& Text, TTimeline& Out, std::string& Error) {
  // With exceptions turned off, bad JSON comes back as a discarded value, which the next test
  // catches. Out is left untouched on that path.
  const json Doc = json::parse(Text, nullptr, false);
  if (Doc.is_discarded() || !Doc.is_object() || !Doc.contains("traceEvents") ||
      !Doc["traceEvents"].is_array()) {
    Error = "not a trace file of this program (no \"traceEvents\" list)";
    return false;
  }
  Out = TTimeline{};
  TReader R{Out, {}, {}};
  std::vector<TMade> Made;
  // Keyed by the id's JSON text, so the number 7 and the string "7" are different ids. A later
  // start with the same id replaces the earlier one.
  std::map<std::string, json> FlowStarts;
  std::vector<json> FlowEnds;
  for (const json& E : Doc["traceEvents"]) {
    if (!E.is_object()) continue;
    const std::string Ph = E.value("ph", std::string());
    if (Ph == "M") R.Metadata(E);
    if (Ph == "X") R.Slice(E);
    if (Ph == "i" || Ph == "I") R.Instant(E, Made);
    if ((Ph == "s" || Ph == "f") && E.contains("id")) {
      if (Ph == "s")
        FlowStarts[E["id"].dump()] = E;
      else
        FlowEnds.push_back(E);
    }
  }
  // Paired after the whole list is read, so an end may stand before its start in the file. An end
  // without a start is dropped.
  for (const json& End : FlowEnds) {
    auto It = FlowStarts.find(End["id"].dump());
    if (It == FlowStarts.end()) continue;
    const json& Start = It->second;
    Out.Flows.push_back({R.Track(Start.value("tid", 0L)), R.Track(End.value("tid", 0L)),
                         Number(Start, "ts"), Number(End, "ts"),
                         Start.value("cat", std::string()).find("held") != std::string::npos});
  }
  long MainTid = 0;
  for (const auto& [Tid, Index] : R.TrackOf)
    if (Out.Tracks[Index].Main) MainTid = Tid;
  R.Clicks(Made, MainTid);
  // Must come after the flows and the search for the main tid, which use the old track numbers,
  // and before Nest, which sorts the slices by the new ones.
  R.SortTracks();
  R.Nest();
  return true;
}

TTimelineSpan ChooseSpan(const TTimeline& T, const TSpanChoice& Choice) {
  // At least 1 us, so that an empty trace still gives a span with some length.
  const double End = std::max(T.End, 1.0);
  switch (Choice.Kind) {
    case TSpanChoice::TKind::All:
      return {0, End};
    case TSpanChoice::TKind::Between:
      return {std::clamp(Choice.FromMs * 1000.0, 0.0, End),
              std::clamp(Choice.ToMs * 1000.0, Choice.FromMs * 1000.0, End)};
    case TSpanChoice::TKind::LastClick:
      break;
  }
  if (T.Clicks.empty()) return {0, End};
  // A little before the click, so its first slices are not cut at the edge.
  const double Click = T.Clicks.back();
  // A click at 5000 us gives a span from 4800; one at 150 us starts at 0.
  return {std::max(0.0, Click - 200.0), End};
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
  // The search starts at the second character, so a leading minus is not taken for the separator:
  // "-5-10" splits into "-5" and "10" and is then refused as negative.
  const std::size_t Dash = Text.find('-', 1);
  if (Dash == std::string::npos) return false;
  const std::string From = Text.substr(0, Dash), To = Text.substr(Dash + 1);
  char* FromEnd = nullptr;
  char* ToEnd = nullptr;
  const double F = std::strtod(From.c_str(), &FromEnd);
  const double T = std::strtod(To.c_str(), &ToEnd);
  // Both numbers must use up their whole text, so "10x-20" fails, and the end must lie after the
  // start, so "10-10" fails. Out is not changed on failure.
  if (From.empty() || To.empty() || *FromEnd != '\0' || *ToEnd != '\0' || F < 0 || T <= F)
    return false;
  Out = {TSpanChoice::TKind::Between, F, T};
  return true;
}
