// The explanation window of safesync-explain: tells a person why a program froze, and, when that
// program started this viewer, lets them end it.
//
// A frozen program's main thread can draw nothing, so when a watched program freezes (the demo
// with --explain), its watchdog's thread leaves what it found in a private folder
// (ExplanationFiles.h) and starts `safesync-explain DIR` (ExplanationLauncher.h). A person may
// also open a trace file or a kept folder themselves. What was read (ExplanationSource.h) is
// shown as:
//   - what froze, in one sentence;
//   - the wait that can never end and the held request it needs, in words;
//   - the timeline of the click that froze it (timeline/), scrollable and zoomable;
//   - "Save the trace...", "Save the diagnosis..." and, only when the frozen program started this
//     viewer, "End the frozen program" (SIGKILL to it, this process's parent: the frozen window
//     cannot be closed otherwise; it is sent only while that parent is still there).
// Once the window has been drawn it prints what it says on standard output, a line each, after
// a line "explanation window shown"; a frozen program passes them on to its own. Started by one,
// it ends with it (it was started through platform/process); and it ends when its window closes.
//
// RunExplanationWindow runs on the process's main thread and returns the exit status of the
// application's loop (0 once the window is closed).
#pragma once

#include "explain/ExplanationSource.h"

int RunExplanationWindow(int Argc, char** Argv, TExplanation Explanation);
