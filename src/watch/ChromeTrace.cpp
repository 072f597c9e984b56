#include "watch/ChromeTrace.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

namespace {

using json = nlohmann::json;

std::uint64_t PassOf(std::uint64_t PassAndPosition) { return PassAndPosition >> 32; }
std::uint64_t PositionOf(std::uint64_t PassAndPosition) { return PassAndPosition & 0xffffffffu; }

// A request's life, gathered from every ring.
struct TRequest {
  const TThread* Thread = nullptr;
  long WorkerTrack = -1;
  std::uint64_t Queued = 0, Taken = 0, Started = 0, Finished = 0, Released = 0;
  std::uint64_t Pass = 0, Position = 0;
  bool Raised = false;
};

// A slice that has begun on a track and not yet ended.
struct TOpen {
  TTraceEvent Began;
  std::uint64_t Key;  // what the matching end must carry: pass, request, slice number, ...
  std::uint64_t Start;
  std::string Name;
  std::string Category;
  json Args = json::object();
};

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
  return "?";
}

class TWriter {
 public:
  TWriter(const TTraceSnapshot& Snapshot, const std::string& ProcessName,
          const TTraceFreeze& Freeze)
      : S(Snapshot), FProcess(ProcessName), F(Freeze), FPid(::getpid()) {}

  json Build() {
    FindBaseAndTracks();
    FindLives();
    GatherRequests();
    if (F.Diagnosis != nullptr)
      for (const TStuckWait& W : F.Diagnosis->Stuck) FNeverEnding.insert(W.Awaited);
    Metadata();
    for (std::size_t I = 0; I < S.Rings.size(); ++I) Track(I);
    Flows();
    if (F.Diagnosis != nullptr) Diagnosis();
    json Out;
    Out["traceEvents"] = std::move(FEvents);
    Out["displayTimeUnit"] = "ms";
    Out["otherData"] = {{"process", FProcess},
                        {"records_dropped", Dropped()},
                        {"retired_rings_dropped", S.RetiredRingsDropped},
                        {"frozen", F.Diagnosis != nullptr}};
    return Out;
  }

 private:
  double Us(std::uint64_t Ns) const {
    return Ns <= FBase ? 0.0 : static_cast<double>(Ns - FBase) / 1000.0;
  }

  std::uint64_t Dropped() const {
    std::uint64_t N = 0;
    for (const TTraceRing& R : S.Rings) N += R.Dropped;
    return N;
  }

  void FindBaseAndTracks() {
    FBase = S.TakenAtNs;
    std::set<long> Used;
    for (std::size_t I = 0; I < S.Rings.size(); ++I) {
      const TTraceRing& R = S.Rings[I];
      if (!R.Records.empty()) FBase = std::min(FBase, R.Records.front().TimeNs);
      // The system reuses thread ids; a track per ring keeps reused ones apart.
      long Tid = static_cast<long>(R.SystemThreadId);
      if (!Used.insert(Tid).second) Used.insert(Tid = 10000000 + static_cast<long>(I));
      FTids.push_back(Tid);
      if (R.MainThread) FMainTid = Tid;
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

  // The name a thread object had at a moment: its addresses are reused by later threads.
  // The name a thread object had at a moment. Its address is reused by later threads, whose
  // lives do not overlap: the one meant is the first not yet freed at that moment.
  std::string NameOf(const TThread* Thread, std::uint64_t At) const {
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
    for (const TTraceRing& R : S.Rings)
      for (const TTraceRecord& Rec : R.Records)
        if (Rec.Event == TTraceEvent::ThreadFreed && FNames.count(Rec.Thread) != 0)
          for (TLife& Life : FNames[Rec.Thread])
            if (Life.Started <= Rec.TimeNs && Rec.TimeNs < Life.Freed) Life.Freed = Rec.TimeNs;
    for (auto& [Thread, Lives] : FNames)
      std::sort(Lives.begin(), Lives.end(),
                [](const TLife& X, const TLife& Y) { return X.Started < Y.Started; });
  }

  void GatherRequests() {
    for (std::size_t I = 0; I < S.Rings.size(); ++I) {
      for (const TTraceRecord& Rec : S.Rings[I].Records) {
        if (Rec.Event == TTraceEvent::PassEnded) FPassesEnded.insert(Rec.A);
        if (Rec.Event < TTraceEvent::RequestQueued || Rec.Event > TTraceEvent::RequestReleased ||
            Rec.A == 0)
          continue;
        TRequest& Q = FRequests[Rec.A];
        Q.Thread = Rec.Thread;
        switch (Rec.Event) {
          case TTraceEvent::RequestQueued:
            Q.Queued = Rec.TimeNs;
            Q.WorkerTrack = FTids[I];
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
            Q.Raised = Rec.B != 0;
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
    return Q.Taken != 0 && Q.Started == 0 && FPassesEnded.count(Q.Pass) == 0;
  }

  void Metadata() {
    FEvents.push_back({{"ph", "M"},
                       {"name", "process_name"},
                       {"pid", FPid},
                       {"tid", 0},
                       {"args", {{"name", FProcess}}}});
    for (std::size_t I = 0; I < S.Rings.size(); ++I) {
      const TTraceRing& R = S.Rings[I];
      FEvents.push_back({{"ph", "M"},
                         {"name", "thread_name"},
                         {"pid", FPid},
                         {"tid", FTids[I]},
                         {"args", {{"name", TrackName(I)}}}});
      FEvents.push_back({{"ph", "M"},
                         {"name", "thread_sort_index"},
                         {"pid", FPid},
                         {"tid", FTids[I]},
                         {"args", {{"sort_index", R.MainThread ? 0 : static_cast<long>(I) + 1}}}});
    }
  }

  void Instant(long Tid, std::uint64_t At, const std::string& Name, const std::string& Category,
               json Args = json::object()) {
    FEvents.push_back({{"ph", "i"},
                       {"s", "t"},
                       {"name", Name},
                       {"cat", Category},
                       {"pid", FPid},
                       {"tid", Tid},
                       {"ts", Us(At)},
                       {"args", std::move(Args)}});
  }

  void Complete(long Tid, const TOpen& O, std::uint64_t End, bool Unfinished) {
    json E = {{"ph", "X"},
              {"name", O.Name},
              {"cat", O.Category},
              {"pid", FPid},
              {"tid", Tid},
              {"ts", Us(O.Start)},
              {"dur", End <= O.Start ? 0.0 : static_cast<double>(End - O.Start) / 1000.0},
              {"args", O.Args}};
    if (Unfinished) E["args"]["unfinished"] = true;
    if (O.Args.contains("never_ends") || O.Args.contains("held")) E["cname"] = "terrible";
    FEvents.push_back(std::move(E));
  }

  json BatchArgs(std::uint64_t Pass, std::uint64_t At) const {
    json Batch = json::array();
    auto It = FBatches.find(Pass);
    if (It == FBatches.end()) return Batch;
    for (std::uint64_t Id : It->second) {
      const TRequest& Q = FRequests.at(Id);
      Batch.push_back({{"position", Q.Position},
                       {"thread", NameOf(Q.Thread, At)},
                       {"request", Id},
                       {"held", Held(Q)}});
    }
    return Batch;
  }

  TOpen Begin(const TTraceRecord& Rec) {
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
        O.Key = 0;
        O.Name = "Execute";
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

  std::uint64_t EndKey(const TTraceRecord& Rec) const {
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
  void End(long Tid, std::vector<TOpen>& Open, const TTraceRecord& Rec) {
    const std::uint64_t Key = EndKey(Rec);
    auto It = std::find_if(Open.rbegin(), Open.rend(), [&](const TOpen& O) {
      return EndOf(O.Began) == Rec.Event && O.Key == Key;
    });
    if (It == Open.rend()) return;
    const std::size_t At = static_cast<std::size_t>(Open.rend() - It) - 1;
    // Slices begun inside it and not ended (their ends were lost) end with it.
    while (Open.size() > At + 1) {
      Complete(Tid, Open.back(), Rec.TimeNs, true);
      Open.pop_back();
    }
    TOpen& O = Open.back();
    if (Rec.Event == TTraceEvent::WaitSliceEnded) O.Args["ended_by"] = WaitEndName(Rec.B);
    if (Rec.Event == TTraceEvent::RequestFinished && Rec.B != 0) O.Args["raised"] = true;
    Complete(Tid, O, Rec.TimeNs, false);
    Open.pop_back();
  }

  void MarkHeld(long Tid, TOpen& O) {
    auto It = FRequests.find(O.Key);
    if (It == FRequests.end() || !Held(It->second)) return;
    const TRequest& Q = It->second;
    O.Name = "held: position " + std::to_string(Q.Position) + " of pass " + std::to_string(Q.Pass);
    O.Category = "synchronize,held";
    O.Args["held"] = true;
    O.Args["pass"] = Q.Pass;
    O.Args["position"] = Q.Position;
    if (FNeverEnding.count(Q.Thread) != 0) {
      // The request the never-ending wait needs: its thread is the one waited for.
      O.Args["awaited_by_stuck_wait"] = true;
      O.Category = "synchronize,held,awaited";
      O.Name += ", needed by the stuck WaitFor";
    }
    Instant(Tid, Q.Taken, "held", "held",
            {{"request", O.Key}, {"pass", Q.Pass}, {"position", Q.Position}});
  }

  // A WaitFor still waiting when the freeze was diagnosed, for a thread the diagnosis names.
  void MarkNeverEnding(TOpen& O) {
    const auto* Awaited = reinterpret_cast<const TThread*>(static_cast<std::uintptr_t>(O.Key));
    if (FNeverEnding.count(Awaited) == 0) return;
    O.Args["never_ends"] = true;
    O.Category = "waitfor,never-ends";
    O.Name += ": can never end";
  }

  void Track(std::size_t Ring) {
    const TTraceRing& R = S.Rings[Ring];
    const long Tid = FTids[Ring];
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
          if (Rec.Event == TTraceEvent::ThreadStarted) Open.back().Name = Who + ": Execute";
          break;
        case TTraceEvent::PassEnded:
        case TTraceEvent::RequestFinished:
        case TTraceEvent::WaitForEnded:
        case TTraceEvent::WaitSliceEnded:
        case TTraceEvent::SleepEnded:
        case TTraceEvent::ThreadEnded:
        case TTraceEvent::RequestReleased:
          End(Tid, Open, Rec);
          break;
        case TTraceEvent::GateClosed:
          End(Tid, Open, Rec);
          Instant(Tid, Rec.TimeNs, "gate closed", "gate");
          break;
        case TTraceEvent::GateOpened:
          Instant(Tid, Rec.TimeNs, "gate opened for " + Who, "gate", {{"thread", Who}});
          break;
        case TTraceEvent::ThreadMade:
          Instant(Tid, Rec.TimeNs, "made " + Who, "thread", {{"thread", Who}});
          break;
        case TTraceEvent::ThreadResumed:
          Instant(Tid, Rec.TimeNs, "resumed " + Who, "thread", {{"thread", Who}});
          break;
        case TTraceEvent::ThreadFreed:
          Instant(Tid, Rec.TimeNs, "freed " + Who, "thread", {{"thread", Who}});
          break;
        case TTraceEvent::LoopTurn:
          Instant(Tid, Rec.TimeNs, "loop turn", "loop", {{"turn", Rec.A}});
          break;
        case TTraceEvent::RequestTaken:
          break;  // shown by the pass's batch and the flows
      }
    }
    // What is still open ends where the trace ends.
    while (!Open.empty()) {
      if (Open.back().Began == TTraceEvent::RequestQueued) MarkHeld(Tid, Open.back());
      if (Open.back().Began == TTraceEvent::WaitForStarted) MarkNeverEnding(Open.back());
      Complete(Tid, Open.back(), S.TakenAtNs, true);
      Open.pop_back();
    }
  }

  void Flows() {
    const std::uint64_t Nudge = 1;  // 1 ns inside the slices the ends bind to
    for (const auto& [Id, Q] : FRequests) {
      if (Q.Queued == 0 || Q.WorkerTrack < 0) continue;
      const bool HeldOne = Held(Q);
      const std::uint64_t To = HeldOne ? Q.Taken : Q.Started;
      if (To == 0 || FMainTid < 0) continue;
      const std::string Category = HeldOne ? "flow,held" : "flow";
      FEvents.push_back({{"ph", "s"},
                         {"id", Id},
                         {"name", "request"},
                         {"cat", Category},
                         {"pid", FPid},
                         {"tid", Q.WorkerTrack},
                         {"ts", Us(Q.Queued + Nudge)}});
      FEvents.push_back({{"ph", "f"},
                         {"bp", "e"},
                         {"id", Id},
                         {"name", "request"},
                         {"cat", Category},
                         {"pid", FPid},
                         {"tid", FMainTid},
                         {"ts", Us(To + Nudge)}});
    }
  }

  void Diagnosis() {
    json Stuck = json::array();
    for (const TStuckWait& W : F.Diagnosis->Stuck) {
      const bool Held = W.Kind == TStuckWait::TKind::Held;
      Stuck.push_back({{"awaited", NameOf(W.Awaited, S.TakenAtNs)},
                       {"kind", Held ? "held" : "awaited_method_encloses_wait"},
                       {Held ? "held_position" : "running_position", W.Held.Position + 1}});
    }
    FEvents.push_back({{"ph", "i"},
                       {"s", "g"},
                       {"name", "FROZEN"},
                       {"cat", "diagnosis"},
                       {"pid", FPid},
                       {"tid", FMainTid < 0 ? 0 : FMainTid},
                       {"ts", Us(S.TakenAtNs)},
                       {"args",
                        {{"diagnosis", F.Text},
                         {"away_from_loop_ms", F.Diagnosis->AwayFromLoop.count()},
                         {"stuck_waits", Stuck}}}});
  }

  const TTraceSnapshot& S;
  std::string FProcess;
  const TTraceFreeze& F;
  const long FPid;
  std::uint64_t FBase = 0;
  long FMainTid = -1;
  std::vector<long> FTids;  // per ring
  struct TLife {
    std::uint64_t Started;  // its ring's first record
    std::uint64_t Freed;    // ~0 while not freed
    std::string Name;
  };
  std::map<const TThread*, std::vector<TLife>> FNames;
  std::map<std::uint64_t, TRequest> FRequests;
  std::map<std::uint64_t, std::vector<std::uint64_t>> FBatches;  // pass -> request ids
  std::set<std::uint64_t> FPassesEnded;
  std::set<const TThread*> FNeverEnding;
  json FEvents = json::array();
};

}  // namespace

std::string ChromeTraceJson(const TTraceSnapshot& Snapshot, const std::string& ProcessName,
                            const TTraceFreeze& Freeze) {
  return TWriter(Snapshot, ProcessName, Freeze).Build().dump();
}

bool WriteChromeTrace(const std::string& Path, const TTraceSnapshot& Snapshot,
                      const std::string& ProcessName, const TTraceFreeze& Freeze,
                      std::string& Error) {
  const std::string Text = ChromeTraceJson(Snapshot, ProcessName, Freeze);
  std::ofstream Out(Path, std::ios::binary | std::ios::trunc);
  if (Out) Out << Text << "\n";
  Out.close();
  if (!Out) {
    Error = "cannot write the trace to " + Path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}
