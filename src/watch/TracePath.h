// Checking a trace file's name before a run, so that a trace that cannot be written is bad usage
// up front rather than a surprise at the end.
//
// Any thread. Nothing is left behind: a file that did not exist is made to prove that it can be,
// and removed again; an existing one is opened for writing and left as it was.
#pragma once

#include <optional>
#include <string>

// Why the trace cannot be written to Path ("--trace: ..."), or nothing when it can, as far as can
// be known before writing: refused are an empty name, "-" (standard output carries the program's
// own output), a folder, a missing folder and a file or folder without write permission. A disk
// that fills up (or /dev/full) shows only when the trace is written.
std::optional<std::string> TracePathProblem(const std::string& Path);
