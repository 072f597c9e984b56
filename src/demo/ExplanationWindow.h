// The explanation window: a second window, in a process of its own, that tells a person why the
// demo's window froze, and lets them end the frozen program.
//
// A frozen program's main thread can draw nothing, so when `deadlock-demo --explain` freezes,
// its watchdog thread writes what it found into a private directory (ExplanationFiles.h) and
// starts this same program as `deadlock-demo --explanation-window DIR` (see FreezeExplainer.h).
// That process takes the directory only if its parent made it for it, reads the files, removes
// them and the directory, and shows:
//   - what froze, in one sentence;
//   - the wait that can never end and the held request it needs, in words;
//   - the timeline of the click that froze it (timeline/), scrollable and zoomable;
//   - "Save the trace...", "Save the diagnosis..." and "End the frozen program" (SIGKILL to the
//     frozen process, its parent; the frozen window cannot be closed otherwise).
// Once the window has been drawn it prints what it says on standard output, a line each, after
// a line "explanation window shown"; the frozen program passes them on to its own. It ends with
// its parent (it was started through platform/process) and when its window closes.
//
// RunExplanationWindow runs on the process's main thread, instead of the demo's window, and
// returns the exit status, each failure said in one line on standard error: 0; 2 when DIR is not
// a folder that the frozen program which started this process left for it (a folder of a
// person's own, say: nothing in it is touched); 1 when the files in such a folder cannot be read
// (they are removed all the same).
#pragma once

#include <string>

int RunExplanationWindow(int Argc, char** Argv, const std::string& Dir);
