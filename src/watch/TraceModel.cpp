/*
 * Turns the per-thread rings of a trace snapshot into one model of tracks, slices, instants, flows
 * and counters, ready to be drawn. A first sweep over the rings collects what no single ring can
 * tell: the names and lifetimes of thread objects, each request's times, and which passes ended. A
 * second sweep replays each ring with a stack of open slices and pairs beginnings with ends, using
 * the gathered facts for names and for marking what was still held. Flows, counters and the
 * covered span are then derived from the same data, and a freeze diagnosis, when given, adds its
 * marks and its own entry. The sweeps share the matcher's maps, so their order matters.
 */
#include "watch/TraceModel.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>

namespace safesync::watch_internal {

namespace {

using json = nlohmann::json;

// A pass and a position travel in one 64-bit value, the pass in the upper half. 0x300000002 is
// position 2 of pass 3: the shift gives 3 and the mask in PositionOf gives 2.
std::uint64_t PassOf(std::uint64_t PassAndPosition) { return PassAndPosition >> 32; }
std::uint64_t PositionOf(std::uint64_t PassAndPosition) { return PassAndPosition & 0xffffffffu; }

// A request's life, gathered from every ring.
struct TRequest {
  const TThread* Thread = nullptr;
  std::size_t WorkerTrack = 0;
  bool Seen = false;  // its queueing is in the trace
  // Zero means that no such record was found. Held and Flows test for it, so a time left at zero
  // must not be read as a moment.
  std::uint64_t Queued = 0, Taken = 0, Started = 0, Finished = 0, Released = 0;
  std::uint64_t Pass = 0, Position = 0;
};

// A slice that has begun on a track and not yet ended.
struct TOpen {
  // The event that opened the slice. End passes it to EndOf to learn which event may close it, and
  // the sweep's last loop uses it to choose which leftovers to mark.
  TTraceEvent Began;
  std::uint64_t Key;  // what the matching end must carry: pass, request, slice number, ...
  std::uint64_t Start;
  std::string Name;
  std::string Category;
  json Args = json::object();
};

// A queued request is paired with its release, not with its finish: the slice on the worker's
// track lasts as long as the worker waits, while the start and finish pair draws the method's run
// on the track of the thread that runs it.
TTraceEvent EndOf(TTraceEvent Began) {
  switch (Began) {
    case TTraceEvent::PassStarted:
      return TTraceEvent::PassEnded;
    case TTraceEvent::RequestStarted:
      return TTraceEvent::RequestFinished;
    case TTraceEvent::WaitForStarted:
      return TTraceEvent::WaitForEnded;
    case TTraceEvent::WaitSliceStarted:
      return TTraceEvent::WaitSliceEnded;
    case TTraceEvent::SleepStarted:
      return TTraceEvent::SleepEnded;
    case TTraceEvent::ThreadStarted:
      return TTraceEvent::ThreadEnded;
    case TTraceEvent::RequestQueued:
      return TTraceEvent::RequestReleased;
    case TTraceEvent::GateWaiting:
      return TTraceEvent::GateClosed;
    default:
      return Began;
  }
}

const char* WaitEndName(std::uint64_t How) {
  switch (static_cast<TTraceWaitEnd>(How)) {
    case TTraceWaitEnd::ThreadEnded:
      return "the thread ended";
    case TTraceWaitEnd::SyncEventSet:
      return "the synchronize event";
    case TTraceWaitEnd::TimedOut:
      return "timed out";
  }
  // Reached when the record holds a value outside the three enumerators; the slice still gets a
  // readable ended_by argument.
  return "?";
}

// Good for one Build: the result is moved out at the end, and the maps are filled once and not
// cleared.
class TMatcher {
 public:
  TMatcher(const TTraceSnapshot& Snapshot, const TTraceFreeze& Freeze) : S(Snapshot), F(Freeze) {}

  TTraceModel Build() {
    // FindLives needs the names FindTracks enters, and Track needs everything gathered before it.
    // A request is queued on one ring and can be taken on another, so whether it is held is known
    // only after all rings have been read.
    FindTracks();
    FindLives();
    GatherRequests();
    if (F.Diagnosis != nullptr)
      for (const TStuckWait& W : F.Diagnosis->Stuck) FNeverEnding.insert(W.Awaited);
    for (std::size_t I = 0; I < S.Rings.size(); ++I) Track(I);
    Flows();
    Counters();
    Coverage();
    if (F.Diagnosis != nullptr) Diagnosis();
    return std::move(M);
  }

 private:
  void FindTracks() {
    std::set<long> Used;
    for (std::size_t I = 0; I < S.Rings.size(); ++I) {
      const TTraceRing& R = S.Rings[I];
      // The system reuses thread ids; a track per ring keeps reused ones apart.
      long Id = static_cast<long>(R.SystemThreadId);
      // Track ids must differ or a viewer would merge the tracks. When the ring at index 2 repeats
      // an id already used, it gets 10000002 instead.
      if (!Used.insert(Id).second) Used.insert(Id = 10000000 + static_cast<long>(I));
      M.Tracks.push_back({Id, TrackName(I), R.MainThread});
      if (R.MainThread) M.MainTrack = static_cast<long>(I);
      // A life starts at its ring's first record and counts as not freed until FindLives finds
      // otherwise. A ring without an owner or without records adds no life, so unless another ring
      // names that object, NameOf falls back to its address.
      if (R.Owner != nullptr && !R.Records.empty())
        FNames[R.Owner].push_back({R.Records.front().TimeNs, ~0ULL, TrackName(I)});
    }
  }

  std::string TrackName(std::size_t Ring) const {
    const TTraceRing& R = S.Rings[Ring];
    if (R.MainThread) return "main";
    if (!R.Name.empty()) return R.Name;
    return "thread " + std::to_string(R.SystemThreadId);
  }

  // The name a thread object had at a moment. Its address is reused by later threads, whose
  // lives do not overlap: the one meant is the first not yet freed at that moment.
  std::string NameOf(const TThread* Thread, std::uint64_t At) const {
    // Relies on the lives being sorted by start. With lives freed at 100 and at ~0, a moment of
    // 100 still gives the first name, so the ThreadFreed record is labelled with the thread it
    // frees, and 101 gives the second. The start is not compared, because a thread is made, by its
    // maker, before its own ring has a first record. A moment after the last freeing gets the last
    // name.
    auto It = FNames.find(Thread);
    if (It != FNames.end()) {
      for (const TLife& Life : It->second)
        if (At <= Life.Freed) return Life.Name;
      return It->second.back().Name;
    }
    char Text[40];
    std::snprintf(Text, sizeof Text, "thread object %p", static_cast<const void*>(Thread));
    return Text;
  }

  // When each named thread object was freed, from the ThreadFreed records.
  void FindLives() {
    // Each life ends at the earliest freeing at or after its start, whatever order the rings come
    // in. With lives started at 10 and 200 and freeings at 150 and 300, reading 300 first sets
    // both to 300, then 150 lowers the first and skips the second, which had not started.
    for (const TTraceRing& R : S.Rings)
      for (const TTraceRecord& Rec : R.Records)
        if (Rec.Event == TTraceEvent::ThreadFreed && FNames.count(Rec.Thread) != 0)
          for (TLife& Life : FNames[Rec.Thread])
            if (Life.Started <= Rec.TimeNs && Rec.TimeNs < Life.Freed) Life.Freed = Rec.TimeNs;
    // Rings come in the snapshot's order, not by time, and NameOf takes the first life that fits,
    // so the lives of a reused address must be put in time order here.
    for (auto& [Thread, Lives] : FNames)
      std::sort(Lives.begin(), Lives.end(),
                [](const TLife& X, const TLife& Y) { return X.Started < Y.Started; });
  }

  void GatherRequests() {
    for (std::size_t I = 0; I < S.Rings.size(); ++I) {
      for (const TTraceRecord& Rec : S.Rings[I].Records) {
        // Pass records are noted before the filter below, which would drop them. Their times give
        // held requests a place for their flow to end, and the set of ended passes decides what
        // counts as held.
        if (Rec.Event == TTraceEvent::PassStarted) FPassStarts[Rec.A] = Rec.TimeNs;
        if (Rec.Event == TTraceEvent::PassEnded) FPassesEnded.insert(Rec.A);
        // The range test depends on the request events standing together in the enumeration, from
        // RequestQueued to RequestReleased. An event inserted between them would be gathered as a
        // request's, and one moved outside would be ignored.
        if (Rec.Event < TTraceEvent::RequestQueued || Rec.Event > TTraceEvent::RequestReleased ||
            Rec.A == 0)
          continue;
        // The first record met creates the entry, and that need not be the queueing: the ring of
        // the thread that took the request may be read before the worker's, or the queueing may
        // have been lost. Seen tells whether it was found.
        TRequest& Q = FRequests[Rec.A];
        Q.Thread = Rec.Thread;
        switch (Rec.Event) {
          case TTraceEvent::RequestQueued:
            Q.Queued = Rec.TimeNs;
            Q.WorkerTrack = I;
            Q.Seen = true;
            break;
          case TTraceEvent::RequestTaken:
            Q.Taken = Rec.TimeNs;
            Q.Pass = PassOf(Rec.B);
            Q.Position = PositionOf(Rec.B);
            FBatches[Q.Pass].push_back(Rec.A);
            break;
          case TTraceEvent::RequestStarted:
            Q.Started = Rec.TimeNs;
            break;
          case TTraceEvent::RequestFinished:
            Q.Finished = Rec.TimeNs;
            break;
          case TTraceEvent::RequestReleased:
            Q.Released = Rec.TimeNs;
            break;
          default:
            break;
        }
      }
    }
  }

  // Taken into a pass that never ended, and never started: it waits behind a method that runs.
  bool Held(const TRequest& Q) const {
    // If pass 7 took three requests and the method at position 1 is still waiting, positions 2 and
    // 3 are held: taken, not started, and pass 7 has no end record. Position 1 is not, since it
    // has started. The answer describes the end of the trace, not the moment a caller is drawing.
    return Q.Taken != 0 && Q.Started == 0 && FPassesEnded.count(Q.Pass) == 0;
  }

  void Instant(std::size_t Track, std::uint64_t At, const std::string& Name,
               const std::string& Category, json Args = json::object()) {
    M.Instants.push_back({Track, At, Name, Category, std::move(Args)});
  }

  void Complete(std::size_t Track, const TOpen& O, std::uint64_t End, bool Unfinished) {
    json Args = O.Args;
    if (Unfinished) Args["unfinished"] = true;
    // MarkHeld and MarkNeverEnding set these keys, so they must run before the slice is completed.
    // The held flags inside a pass's batch list are nested one level deeper and do not raise the
    // alarm on the pass.
    const bool Alarm = O.Args.contains("never_ends") || O.Args.contains("held");
    // An end earlier than the start is raised to the start, so a slice can have zero length but
    // not a negative one.
    M.Slices.push_back({Track, O.Start, std::max(End, O.Start), O.Name, O.Category, std::move(Args),
                        Unfinished, Alarm});
  }

  json BatchArgs(std::uint64_t Pass, std::uint64_t At) const {
    json Batch = json::array();
    auto It = FBatches.find(Pass);
    // A pass whose taking records were lost gets an empty list, even though batch_size, which
    // comes from the pass's own record, may be larger.
    if (It == FBatches.end()) return Batch;
    for (std::uint64_t Id : It->second) {
      // The lookup cannot fail: GatherRequests makes the request's entry before it adds the id to
      // the batch.
      const TRequest& Q = FRequests.at(Id);
      Batch.push_back({{"position", Q.Position},
                       {"thread", NameOf(Q.Thread, At)},
                       {"request", Id},
                       {"held", Held(Q)}});
    }
    return Batch;
  }

  TOpen Begin(const TTraceRecord& Rec) {
    // The key starts as the record's A, and the cases that need another key replace it. Each
    // choice must agree with EndKey, or the end finds no match and the slice stays open until an
    // enclosing one closes or the trace ends.
    TOpen O{Rec.Event, Rec.A, Rec.TimeNs, "", "", json::object()};
    const std::string Who = Rec.Thread != nullptr ? NameOf(Rec.Thread, Rec.TimeNs) : "";
    switch (Rec.Event) {
      case TTraceEvent::PassStarted:
        O.Name = "pass " + std::to_string(Rec.A) + " (batch of " + std::to_string(Rec.B) + ")";
        O.Category = "pass";
        O.Args = {{"pass", Rec.A}, {"batch_size", Rec.B}, {"batch", BatchArgs(Rec.A, Rec.TimeNs)}};
        break;
      case TTraceEvent::RequestStarted:
        O.Name = "run " + Who + " (" + std::to_string(PositionOf(Rec.B)) + " of pass " +
                 std::to_string(PassOf(Rec.B)) + ")";
        O.Category = "request";
        O.Args = {{"request", Rec.A},
                  {"thread", Who},
                  {"pass", PassOf(Rec.B)},
                  {"position", PositionOf(Rec.B)}};
        break;
      case TTraceEvent::WaitForStarted:
        // The wait is matched by the awaited object's address. MarkNeverEnding later turns this
        // key back into a pointer to look it up among the stuck waits.
        O.Key = reinterpret_cast<std::uintptr_t>(Rec.Thread);
        O.Name = "WaitFor(" + Who + ")";
        O.Category = "waitfor";
        O.Args = {{"awaited", Who}};
        break;
      case TTraceEvent::WaitSliceStarted:
        O.Name = "wait " + std::to_string(Rec.A);
        O.Category = "wait";
        O.Args = {{"slice", Rec.A}, {"awaited", Who}};
        break;
      case TTraceEvent::SleepStarted:
        O.Name = "Sleep(" + std::to_string(Rec.A) + ")";
        O.Category = "sleep";
        break;
      case TTraceEvent::ThreadStarted:
        // Zero serves as the key because the event kind alone identifies the slice; EndKey returns
        // zero for the matching end as well.
        O.Key = 0;
        O.Name = Who + ": Execute";
        O.Category = "thread";
        O.Args = {{"thread", Who}};
        break;
      case TTraceEvent::RequestQueued:
        O.Name = "Synchronize";
        O.Category = "synchronize";
        O.Args = {{"request", Rec.A}};
        break;
      case TTraceEvent::GateWaiting:
        O.Key = 0;
        O.Name = "waiting at the gate";
        O.Category = "gate";
        break;
      default:
        break;
    }
    return O;
  }

  static std::uint64_t EndKey(const TTraceRecord& Rec) {
    switch (Rec.Event) {
      case TTraceEvent::WaitForEnded:
        return reinterpret_cast<std::uintptr_t>(Rec.Thread);
      case TTraceEvent::ThreadEnded:
      case TTraceEvent::GateClosed:
        return 0;
      default:
        return Rec.A;
    }
  }

  // Closes the slice that `Rec` ends; an end whose beginning is older than the ring is skipped.
  void End(std::size_t Track, std::vector<TOpen>& Open, const TTraceRecord& Rec) {
    const std::uint64_t Key = EndKey(Rec);
    // The search runs from the innermost slice outwards, so of two equal candidates the one begun
    // last is closed.
    auto It = std::find_if(Open.rbegin(), Open.rend(), [&](const TOpen& O) {
      return EndOf(O.Began) == Rec.Event && O.Key == Key;
    });
    if (It == Open.rend()) return;
    // Turns the reverse iterator into an index. With pass, run, WaitFor and wait open, a
    // RequestFinished matching the run is two steps from rend, which gives index 1; the wait and
    // the WaitFor are then closed as unfinished before the run itself.
    const std::size_t At = static_cast<std::size_t>(Open.rend() - It) - 1;
    // Slices begun inside it and not ended (their ends were lost) end with it.
    while (Open.size() > At + 1) {
      Complete(Track, Open.back(), Rec.TimeNs, true);
      Open.pop_back();
    }
    TOpen& O = Open.back();
    // What the end record adds must be in the arguments before Complete, which copies them into
    // the finished slice.
    if (Rec.Event == TTraceEvent::WaitSliceEnded) O.Args["ended_by"] = WaitEndName(Rec.B);
    if (Rec.Event == TTraceEvent::RequestFinished && Rec.B != 0) O.Args["raised"] = true;
    Complete(Track, O, Rec.TimeNs, false);
    Open.pop_back();
  }

  void MarkHeld(std::size_t Track, TOpen& O) {
    // For a queued request the key is its id. One that is still in the queue, or whose method has
    // started, is not held and keeps the plain Synchronize name.
    auto It = FRequests.find(O.Key);
    if (It == FRequests.end() || !Held(It->second)) return;
    const TRequest& Q = It->second;
    O.Name = "held: position " + std::to_string(Q.Position) + " of pass " + std::to_string(Q.Pass);
    O.Category = "synchronize,held";
    O.Args["held"] = true;
    O.Args["pass"] = Q.Pass;
    O.Args["position"] = Q.Position;
    // The set is filled from the freeze diagnosis, so without one it is empty and a held request
    // gets no such mark.
    if (FNeverEnding.count(Q.Thread) != 0) {
      // The request the never-ending wait needs: its thread is the one waited for.
      O.Args["awaited_by_stuck_wait"] = true;
      O.Category = "synchronize,held,awaited";
      O.Name += ", needed by the stuck WaitFor";
    }
    // Placed at the moment the request was taken, which lies inside the worker's open slice, so
    // the track shows where queueing turned into being held.
    Instant(Track, Q.Taken, "held", "held",
            {{"request", O.Key}, {"pass", Q.Pass}, {"position", Q.Position}});
  }

  // A WaitFor still waiting when the freeze was diagnosed, for a thread the diagnosis names.
  void MarkNeverEnding(TOpen& O) {
    // The pointer serves as a lookup value and is not followed; the thread object may be gone by
    // now.
    const auto* Awaited = reinterpret_cast<const TThread*>(static_cast<std::uintptr_t>(O.Key));
    if (FNeverEnding.count(Awaited) == 0) return;
    O.Args["never_ends"] = true;
    O.Category = "waitfor,never-ends";
    O.Name += ": can never end";
  }

  void Track(std::size_t Ring) {
    const TTraceRing& R = S.Rings[Ring];
    // Open slices of this ring, innermost last. Slices are handed to the model as they close, so
    // an inner one comes before the one around it.
    std::vector<TOpen> Open;
    for (const TTraceRecord& Rec : R.Records) {
      const std::string Who = Rec.Thread != nullptr ? NameOf(Rec.Thread, Rec.TimeNs) : "";
      switch (Rec.Event) {
        case TTraceEvent::PassStarted:
        case TTraceEvent::RequestStarted:
        case TTraceEvent::WaitForStarted:
        case TTraceEvent::WaitSliceStarted:
        case TTraceEvent::SleepStarted:
        case TTraceEvent::ThreadStarted:
        case TTraceEvent::RequestQueued:
        case TTraceEvent::GateWaiting:
          Open.push_back(Begin(Rec));
          break;
        case TTraceEvent::PassEnded:
        case TTraceEvent::RequestFinished:
        case TTraceEvent::WaitForEnded:
        case TTraceEvent::WaitSliceEnded:
        case TTraceEvent::SleepEnded:
        case TTraceEvent::ThreadEnded:
        case TTraceEvent::RequestReleased:
          End(Ring, Open, Rec);
          break;
        case TTraceEvent::GateClosed:
          // A gate can close without a recorded wait before it. End then does nothing, and the
          // instant below still shows the closing.
          End(Ring, Open, Rec);
          Instant(Ring, Rec.TimeNs, "gate closed", "gate");
          break;
        case TTraceEvent::GateOpened:
          Instant(Ring, Rec.TimeNs, "gate opened for " + Who, "gate", {{"thread", Who}});
          break;
        case TTraceEvent::ThreadMade:
          Instant(Ring, Rec.TimeNs, "made " + Who, "thread", {{"thread", Who}});
          break;
        case TTraceEvent::ThreadResumed:
          Instant(Ring, Rec.TimeNs, "resumed " + Who, "thread", {{"thread", Who}});
          break;
        case TTraceEvent::ThreadFreed:
          Instant(Ring, Rec.TimeNs, "freed " + Who, "thread", {{"thread", Who}});
          break;
        case TTraceEvent::LoopTurn:
          Instant(Ring, Rec.TimeNs, "loop turn", "loop", {{"turn", Rec.A}});
          break;
        case TTraceEvent::RequestTaken:
          break;  // shown by the pass's batch and the flows
      }
    }
    // What is still open ends where the trace ends.
    while (!Open.empty()) {
      // Marking changes the name, category and arguments, so it has to come before Complete. Both
      // kinds of mark apply just to slices that were still open when the snapshot was taken.
      if (Open.back().Began == TTraceEvent::RequestQueued) MarkHeld(Ring, Open.back());
      if (Open.back().Began == TTraceEvent::WaitForStarted) MarkNeverEnding(Open.back());
      Complete(Ring, Open.back(), S.TakenAtNs, true);
      Open.pop_back();
    }
  }

  // Each flow starts where the worker's Synchronize slice starts (its queueing) and ends where
  // the slice that took the request up starts: the run of the request, or the pass of a held one.
  void Flows() {
    if (M.MainTrack < 0) return;
    for (const auto& [Id, Q] : FRequests) {
      // Without the queueing record the worker's track and the start time are unknown; the
      // defaults would draw an arrow from track 0 at time 0.
      if (!Q.Seen) continue;
      const bool HeldOne = Held(Q);
      std::uint64_t To = Q.Started;
      if (HeldOne) {
        auto Pass = FPassStarts.find(Q.Pass);
        // If the record of the pass's start was lost there is no slice for the arrow to end in, so
        // zero makes the test below skip it. A request still queued is skipped the same way, as
        // its start time is zero.
        To = Pass == FPassStarts.end() ? 0 : Pass->second;
      }
      if (To == 0) continue;
      M.Flows.push_back(
          {Id, Q.WorkerTrack, static_cast<std::size_t>(M.MainTrack), Q.Queued, To, HeldOne});
    }
  }

  // A counter from its changes, summed in time order and raised so that it never goes below
  // zero (what stood before the trace's first record is unknown).
  static TTraceCounter Count(std::string Name, std::string Unit,
                             std::vector<std::pair<std::uint64_t, long>> Changes) {
    // Changes arrive ring by ring and must be put in time order before they are summed. The stable
    // sort keeps changes of equal time in the order they were gathered.
    std::stable_sort(Changes.begin(), Changes.end(),
                     [](const auto& X, const auto& Y) { return X.first < Y.first; });
    long Sum = 0, Lowest = 0;
    // Finds how far the sum would fall below zero. Changes of -1, +1, +1 reach -1 at the lowest,
    // so the count starts at 1 and the points become 0, 1, 2. A sum that stays at or above zero is
    // not raised, since Lowest begins at 0.
    for (const auto& [At, Delta] : Changes) Lowest = std::min(Lowest, Sum += Delta);
    TTraceCounter C{std::move(Name), std::move(Unit), {}};
    Sum = -Lowest;
    for (const auto& [At, Delta] : Changes) {
      Sum += Delta;
      // Changes at the same time become one point holding the last sum, so a viewer gets one value
      // for each moment.
      if (!C.Points.empty() && C.Points.back().first == At)
        C.Points.back().second = Sum;
      else
        C.Points.emplace_back(At, Sum);
    }
    return C;
  }

  void Counters() {
    // Queue and gate counts pair an arrival with a departure. Threads alive runs from making to
    // the end of execution, so a thread object that has ended but is not yet freed is no longer
    // counted.
    std::vector<std::pair<std::uint64_t, long>> Queue, Gate, Alive;
    for (const TTraceRing& R : S.Rings) {
      for (const TTraceRecord& Rec : R.Records) {
        switch (Rec.Event) {
          case TTraceEvent::RequestQueued:
            Queue.emplace_back(Rec.TimeNs, +1);
            break;
          case TTraceEvent::RequestTaken:
            Queue.emplace_back(Rec.TimeNs, -1);
            break;
          case TTraceEvent::RequestStarted:
            // Taken one by one, outside any pass (a thread freed before it ran, on the main
            // thread, runs its own requests so).
            if (Rec.B == 0) Queue.emplace_back(Rec.TimeNs, -1);
            break;
          case TTraceEvent::GateWaiting:
            Gate.emplace_back(Rec.TimeNs, +1);
            break;
          case TTraceEvent::GateClosed:
            Gate.emplace_back(Rec.TimeNs, -1);
            break;
          case TTraceEvent::ThreadMade:
            Alive.emplace_back(Rec.TimeNs, +1);
            break;
          case TTraceEvent::ThreadEnded:
            Alive.emplace_back(Rec.TimeNs, -1);
            break;
          default:
            break;
        }
      }
    }
    M.Counters.push_back(Count("queue length", "requests", std::move(Queue)));
    M.Counters.push_back(Count("waiting at the gate", "workers", std::move(Gate)));
    M.Counters.push_back(Count("threads alive", "threads", std::move(Alive)));
  }

  void Coverage() {
    TTraceCoverage& C = M.Coverage;
    // Both ends start at the snapshot's time, so a trace without records covers a span of zero
    // length.
    C.EndNs = S.TakenAtNs;
    C.FirstNs = S.TakenAtNs;
    C.RetiredRingsDropped = S.RetiredRingsDropped;
    for (const TTraceRing& R : S.Rings) {
      C.RecordsDropped += R.Dropped;
      // An empty ring still adds its dropped records to the total but has no time to offer for the
      // span.
      if (R.Records.empty()) continue;
      C.FirstNs = std::min(C.FirstNs, R.Records.front().TimeNs);
      // A ring that lost records has all of them only from its oldest one kept on.
      if (R.Dropped != 0) C.CompleteFromNs = std::max(C.CompleteFromNs, R.Records.front().TimeNs);
    }
    // The rings dropped whole retired before every retired ring still kept did: their records
    // are all older than the earliest end among those.
    if (C.RetiredRingsDropped != 0) {
      // Stays at the snapshot's time when no retired ring with records is left. The completely
      // covered span is then empty, because nothing shows how recent the lost records were.
      std::uint64_t EarliestEnd = S.TakenAtNs;
      for (const TTraceRing& R : S.Rings)
        if (R.Retired && !R.Records.empty())
          EarliestEnd = std::min(EarliestEnd, R.Records.back().TimeNs);
      C.CompleteFromNs = std::max(C.CompleteFromNs, EarliestEnd);
    }
    // Zero means that no loss moved the limit, so the trace is complete from its first record.
    // With losses the latest limit counts: rings kept from 500 and from 800 are complete together
    // only from 800.
    if (C.CompleteFromNs == 0) C.CompleteFromNs = C.FirstNs;
  }

  void Diagnosis() {
    json Stuck = json::array();
    for (const TStuckWait& W : F.Diagnosis->Stuck) {
      const bool HeldOne = W.Kind == TStuckWait::TKind::Held;
      // Held.Frame indexes the picture's frames, so the diagnosis must carry the same picture its
      // stuck waits were found in.
      const TMainFrame& Holder = F.Diagnosis->Picture.Frames[W.Held.Frame];
      json Entry = {{"awaited", NameOf(W.Awaited, S.TakenAtNs)},
                    {"kind", HeldOne ? "held" : "awaited_method_encloses_wait"}};
      if (HeldOne) {
        Entry["held_in_pass"] = Holder.Pass;
        // Positions in the diagnosis count from zero and those shown count from one: a held
        // position of 1 is written as 2, in line with the numbers in the slice names.
        Entry["held_position"] = W.Held.Position + 1;
        Entry["running_position"] = Holder.Running + 1;
      } else {
        Entry["running_in_pass"] = Holder.Pass;
        Entry["running_position"] = W.Held.Position + 1;
      }
      Stuck.push_back(std::move(Entry));
    }
    M.Frozen = true;
    M.Diagnosis = {{"diagnosis", F.Text},
                   {"away_from_loop_ms", F.Diagnosis->AwayFromLoop.count()},
                   {"stuck_waits", std::move(Stuck)}};
  }

  // References, not copies: the snapshot and the freeze must outlive the matcher. BuildTraceModel
  // keeps to this by building within a single expression.
  const TTraceSnapshot& S;
  const TTraceFreeze& F;
  TTraceModel M;
  struct TLife {
    std::uint64_t Started;  // its ring's first record
    std::uint64_t Freed;    // ~0 while not freed
    std::string Name;
  };
  // One address can have several lives, since a later thread object may be placed where a freed
  // one was.
  std::map<const TThread*, std::vector<TLife>> FNames;
  std::map<std::uint64_t, TRequest> FRequests;
  std::map<std::uint64_t, std::vector<std::uint64_t>> FBatches;  // pass -> request ids
  std::map<std::uint64_t, std::uint64_t> FPassStarts;            // pass -> its start
  std::set<std::uint64_t> FPassesEnded;
  std::set<const TThread*> FNeverEnding;
};

// Rounds to milliseconds: 1500000000 becomes "1.500 s", and anything below half a millisecond
// reads "0.000 s".
std::string Seconds(std::uint64_t Ns) {
  char Text[32];
  std::snprintf(Text, sizeof Text, "%.3f s", static_cast<double>(Ns) / 1e9);
  return Text;
}

}  // namespace

TTraceModel BuildTraceModel(const TTraceSnapshot& Snapshot, const TTraceFreeze& Freeze) {
  return TMatcher(Snapshot, Freeze).Build();
}

// With a first record at 1 s, complete from 4 s and taken at 10 s, the note says that the last
// 6.000 s are covered completely and 3.000 s before that in part. TFreezeWatch prints the note
// when it is not empty.
std::string CoverageNote(const TTraceCoverage& C) {
  if (C.Complete()) return "";
  std::string Note =
      "the trace's rings were full: it dropped " + std::to_string(C.RecordsDropped) + " record(s)";
  if (C.RetiredRingsDropped != 0)
    Note += " and the rings of " + std::to_string(C.RetiredRingsDropped) + " ended thread(s)";
  Note += "; it covers the last " + Seconds(C.EndNs - C.CompleteFromNs) + " completely";
  if (C.CompleteFromNs > C.FirstNs)
    Note += ", and " + Seconds(C.CompleteFromNs - C.FirstNs) + " before that in part";
  return Note;
}

}  // namespace safesync::watch_internal
