// The explanation window: a second window, in a process of its own, that tells a person why the
// demo's window froze, and lets them end the frozen program.
//
// A frozen program's main thread can draw nothing, so when `deadlock-demo --explain` freezes,
// its watchdog thread writes what it found into a private directory (ExplanationFiles) and
// starts this same program as `deadlock-demo --explanation-window DIR` (see FreezeExplainer.h).
// That process reads the files, removes them and the directory, and shows:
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
// returns the exit status: 0, or 1 when the files cannot be read (said on standard error).
#pragma once

#include <string>

namespace explanation_files {
inline constexpr const char* kTrace = "trace.json";          // the Chrome trace up to the freeze
inline constexpr const char* kDiagnosis = "diagnosis.json";  // FreezeJson, and "text"
}  // namespace explanation_files

int RunExplanationWindow(int Argc, char** Argv, const std::string& Dir);
