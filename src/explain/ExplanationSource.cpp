/*
 * Builds one TExplanation from either a trace file or a freeze folder. OpenExplanation chooses by
 * what the path names and fills a local object, which reaches the caller only on success. For a
 * trace file, FactsFromTrace works the facts out from the timeline; for a folder,
 * FactsFromDiagnosis takes them from the diagnosis JSON, and the trace supplies the timeline and a
 * fallback program name. A folder whose marker matches Parent is cleared once it has been read.
 */
#include "explain/ExplanationSource.h"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "explain/ExplanationFiles.h"

namespace {

using json = nlohmann::json;

// A diagnosis nests three deep ({"frames": [{...}]}); anything deeper is dropped as it is read,
// so a file of brackets costs neither stack nor memory.
constexpr int kDiagnosisNesting = 8;

// Finds the nearest frame before At that has a "pass"; the frame at At is not looked at. At may be
// Frames.size(), which searches the whole list. The result points into Frames, so it lives only as
// long as that array.
const json* EnclosingPass(const json& Frames, std::size_t At) {
  for (std::size_t I = At; I-- > 0;)
    if (Frames[I].is_object() && Frames[I].contains("pass")) return &Frames[I];
  return nullptr;
}

// Missing fields get defaults, while a field of the wrong type throws, which FactsFromDiagnosis
// catches. For example, kind "held" with held_in_pass 4 and held_position 2 gives Held true, Pass
// 4, Position 2 and, without a running_position, RunningPosition -1.
TTimelineStuckWait StuckWaitOf(const json& S) {
  TTimelineStuckWait W;
  W.Awaited = S.value("awaited", std::string("?"));
  const std::string Kind = S.value("kind", std::string());
  W.Held = Kind == "held_in_batch" || Kind == "held";
  W.Pass = S.value(W.Held ? "held_in_pass" : "running_in_pass", -1L);
  W.Position = S.value(W.Held ? "held_position" : "running_position", -1L);
  W.RunningPosition = S.value("running_position", -1L);
  return W;
}

// The deepest request on the main thread that encloses the wait that can never end.
const TTimelineSlice* RequestAroundTheStuckWait(const TTimeline& T) {
  if (!T.MainTrack) return nullptr;
  const TTimelineSlice* Wait = nullptr;
  // A later match replaces an earlier one, so the last such slice in T.Slices is used.
  for (const TTimelineSlice& S : T.Slices)
    if (S.Track == *T.MainTrack && S.Kind == TSliceKind::NeverEnds) Wait = &S;
  if (Wait == nullptr) return nullptr;
  const TTimelineSlice* Around = nullptr;
  // Only the start of the wait has to lie within the request. For a wait at depth 3 with requests
  // at depths 0 and 2 around its start, the one at depth 2 is kept.
  for (const TTimelineSlice& S : T.Slices)
    if (S.Track == *T.MainTrack && S.Kind == TSliceKind::Request && S.Depth < Wait->Depth &&
        S.Start <= Wait->Start && S.End >= Wait->Start && (!Around || S.Depth > Around->Depth))
      Around = &S;
  return Around;
}

std::string Refused(const std::string& Path, const std::string& Why) {
  return Path + ": not a folder made for a freeze (" + Why + "); nothing in it touched";
}

TOpened OpenTraceFile(const std::string& Path, TExplanation& Out, std::string& Problem) {
  std::string Error;
  if (!ReadTimelineFile(Path, Out.Timeline, Error, Out.TraceBytes)) {
    Problem = Path + ": " + Error;
    return TOpened::Unreadable;
  }
  Out.Facts = FactsFromTrace(Out.Timeline);
  Out.DiagnosisText = Out.Timeline.Diagnosis;
  Out.Program = Out.Timeline.Process;
  Out.Process = Out.Timeline.Pid;
  return TOpened::Opened;
}

TOpened ReadFolder(const std::string& Path, const explanation_files::TFreezeFolder& Folder,
                   TExplanation& Out, std::string& Problem) {
  std::string Error, Diagnosis;
  // Read through the folder's open descriptor, so the trace comes from the folder that was checked
  // even if the path now names another.
  if (!ReadTimelineFileAt(Folder.Fd(), explanation_files::kTrace, Out.Timeline, Error,
                          &Out.TraceBytes)) {
    Problem = Path + "/" + explanation_files::kTrace + ": " + Error;
    return TOpened::Unreadable;
  }
  if (!Folder.ReadDiagnosis(Diagnosis, Error)) {
    Problem = Path + ": " + Error;
    return TOpened::Unreadable;
  }
  if (!FactsFromDiagnosis(Diagnosis, Out.Facts, Out.Program, Out.DiagnosisText)) {
    Problem = Path + "/" + explanation_files::kDiagnosis +
              ": not a diagnosis (a JSON object with \"frames\" and \"stuck_waits\")";
    return TOpened::Unreadable;
  }
  // A diagnosis without a program name falls back on the process name in the trace.
  if (Out.Program.empty()) Out.Program = Out.Timeline.Process;
  return TOpened::Opened;
}

TOpened OpenFolder(const std::string& Path, pid_t Parent, TExplanation& Out, std::string& Problem) {
  const explanation_files::TFreezeFolder Folder(Path);
  if (!Folder.Opened()) {
    Problem = Refused(Path, Folder.Why());
    return TOpened::NotAFreeze;
  }
  const std::optional<std::string> Marker = Folder.Marker();
  if (!Marker) {
    Problem = Refused(Path, std::string("it holds no marker ") + explanation_files::kMarker);
    return TOpened::NotAFreeze;
  }
  // The whole marker is compared, start tick included. If the parent is already gone its tick
  // reads as 0, so a marker written with a real tick does not match and the folder is only read.
  const bool Handed = *Marker == explanation_files::MarkerText(Parent);
  const TOpened Read = ReadFolder(Path, Folder, Out, Problem);
  // Has to follow ReadFolder, which needs the files.
  if (Handed) Folder.RemoveWritten();  // read or not: nobody else will
  // Safe to dereference: Marker() returns only text that MarkerMaker accepts.
  Out.Process = *explanation_files::MarkerMaker(*Marker);
  Out.FrozenParent = Handed ? Parent : 0;
  return Read;
}

}  // namespace

bool FactsFromDiagnosis(const std::string& Text, TFreezeFacts& Facts, std::string& Program,
                        std::string& DiagnosisText) {
  // The final false turns off exceptions for bad JSON; the result is then a discarded value, which
  // the is_object test refuses.
  const json D = json::parse(
      Text, [](int Depth, json::parse_event_t, json&) { return Depth <= kDiagnosisNesting; },
      false);
  if (!D.is_object()) return false;
  try {
    // A missing list counts as empty, but one that is present and not an array is refused.
    const json Frames = D.value("frames", json::array());
    const json Stuck = D.value("stuck_waits", json::array());
    if (!Frames.is_array() || !Stuck.is_array()) return false;
    TFreezeFacts F;
    F.Frozen = true;
    F.AwayFromLoopMs = D.value("away_from_loop_ms", 0L);
    if (!Stuck.empty() && Stuck[0].is_object()) {
      F.Stuck = StuckWaitOf(Stuck[0]);
      // Stays at the size when no frame matches, so EnclosingPass then searches all the frames.
      // The search runs from the back: with passes at 0 and 2 and the matching wait at 3,
      // WaitFrame is 3 and the pass at 2 is the runner.
      std::size_t WaitFrame = Frames.size();
      for (std::size_t I = Frames.size(); I-- > 0;)
        if (Frames[I].is_object() &&
            Frames[I].value("wait_for", std::string()) == F.Stuck->Awaited) {
          WaitFrame = I;
          break;
        }
      if (const json* Pass = EnclosingPass(Frames, WaitFrame)) {
        F.Runner = Pass->value("running", std::string("?"));
        F.RunnerPosition = Pass->value("running_position", 0L);
        F.RunnerPass = Pass->value("pass", 0L);
      }
    }
    // The reads that can throw on a wrong type are done before any output is assigned, so a
    // refused diagnosis leaves all three outputs as they were.
    const std::string Name = D.value("program", std::string());
    DiagnosisText = D.value("text", std::string());
    Facts = std::move(F);
    Program = Name;
    return true;
  } catch (const json::exception&) {  // a field of another type than a diagnosis gives it
    return false;
  }
}

TFreezeFacts FactsFromTrace(const TTimeline& T) {
  TFreezeFacts F;
  F.Frozen = T.FrozenAt.has_value();
  F.AwayFromLoopMs = T.AwayFromLoopMs;
  if (!T.Stuck.empty()) F.Stuck = T.Stuck.front();
  // Without a main track, a wait that never ends or a request around it, the runner fields keep
  // their defaults.
  if (const TTimelineSlice* Around = RequestAroundTheStuckWait(T)) {
    F.Runner = Around->Thread;
    F.RunnerPosition = Around->Position;
    F.RunnerPass = Around->Pass;
  }
  return F;
}

TOpened OpenExplanation(const std::string& Path, pid_t Parent, TExplanation& Out,
                        std::string& Problem) {
  struct stat Named {};
  // lstat sees the link itself. A link to a folder is refused here, while a link to a file goes on
  // to be read as a trace.
  if (::lstat(Path.c_str(), &Named) == 0 && S_ISLNK(Named.st_mode)) {
    struct stat Target {};
    if (::stat(Path.c_str(), &Target) == 0 && S_ISDIR(Target.st_mode)) {
      Problem = Refused(Path, "it is a link to a folder");
      return TOpened::NotAFreeze;
    }
  }
  TExplanation Read;
  // A path that does not exist also goes to OpenTraceFile, which then reports the failure to read
  // it.
  const TOpened Opened = ::lstat(Path.c_str(), &Named) == 0 && S_ISDIR(Named.st_mode)
                             ? OpenFolder(Path, Parent, Read, Problem)
                             : OpenTraceFile(Path, Read, Problem);
  if (Opened == TOpened::Opened) Out = std::move(Read);
  return Opened;
}
