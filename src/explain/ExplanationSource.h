// What safesync-explain shows, read from what it was given: a freeze folder (ExplanationFiles.h)
// or a trace file. No Qt; any thread, one call at a time per object.
//
// A path is taken as a folder when it is one (a link to a folder is refused, not followed), and
// as a trace file otherwise. A folder is treated by its marker:
//   - left for this viewer: its marker names Parent, the process that started this one (the
//     frozen program). The files are read, then the three its maker wrote are removed, whether or
//     not they could be read (the maker handed the folder over; it can no longer remove it once
//     its window has ended it), and "End the frozen program" may end Parent;
//   - kept: a marker of another process (a folder someone kept, or one its maker could not
//     remove). The files are read and nothing is removed: a folder this viewer was not handed is
//     only ever read;
//   - no marker (a folder of a person's own), not a folder of this user, or gone as it was looked
//     at: refused, and nothing in it is read or touched.
// The trace, in the folder or given as a file, is read through the timeline's one reader
// (timeline/TimelineModel.h: its size limit and its one line for each kind of bad file), the
// same one deadlock-lab --draw uses. The diagnosis comes from the folder's diagnosis.json, or,
// for a trace file, from the trace's own record of the freeze.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "timeline/TimelineModel.h"

// What the window says about a freeze, as plain facts.
struct TFreezeFacts {
  bool Frozen = false;
  long AwayFromLoopMs = 0;
  // The request whose method made the wait (the pass that runs it), when known.
  std::optional<std::string> Runner;
  long RunnerPosition = 0, RunnerPass = 0;
  std::optional<TTimelineStuckWait> Stuck;  // the first wait that can never end
};

struct TExplanation {
  TTimeline Timeline;
  std::string TraceBytes;     // as read, for "Save the trace"
  std::string DiagnosisText;  // for "Save the diagnosis"; empty when there is none
  TFreezeFacts Facts;
  std::string Program;     // the frozen program's name as its window should say it
  long Process = 0;        // its process number, 0 when unknown
  pid_t FrozenParent = 0;  // the frozen program "End" may end: this viewer's parent; 0: none
};

enum class TOpened {
  Opened,      // Out filled
  NotAFreeze,  // a folder not made for a freeze: nothing in it touched (exit status 2)
  Unreadable,  // a trace or diagnosis that cannot be read (exit status 1)
};

// Opens Path for showing; Parent is this process's parent. Problem: the one line that says why,
// when not Opened, beginning with the path it is about ("DIR/trace.json: the trace is empty").
TOpened OpenExplanation(const std::string& Path, pid_t Parent, TExplanation& Out,
                        std::string& Problem);

// The facts of a diagnosis.json (the watchdog's FreezeJson); false when Json is not one.
bool FactsFromDiagnosis(const std::string& Json, TFreezeFacts& Facts, std::string& Program,
                        std::string& Text);
// The facts a trace's own record of its freeze gives, the request that made the wait taken from
// the main thread's slices.
TFreezeFacts FactsFromTrace(const TTimeline& Timeline);
