// The files the trace and its pictures go to: checking a name before a run, so that a file that
// cannot be written is bad usage up front rather than a surprise at the end; and writing one so
// that it is never left cut off.
//
// Any thread; nothing is shared. TracePathProblem leaves nothing behind: a file that did not
// exist is made to prove that it can be, and removed again; an existing one is opened for writing
// and left as it was. WriteFileWhole leaves either the old file or the whole new one.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace safesync::watch_internal {

// Why the trace (or a picture of it) cannot be written to Path ("<Option>: ..."), or nothing
// when it can, as far as can be known before writing: refused are an empty name, "-" (standard
// output carries the program's own output), a folder, a missing folder, a file or folder without
// write permission, and an existing file in a folder without it (the file is replaced whole). A
// disk that fills up (or /dev/full) shows only when the trace is written.
std::optional<std::string> TracePathProblem(const std::string& Path,
                                            const std::string& Option = "--trace");

// Writes Bytes to Path so that it holds either what it held before or all of Bytes, never a
// part: into a new file beside it (in the same folder, so that the rename stays on one file
// system), flushed to the disk, then renamed over it. A link is followed, and an existing file
// keeps its permissions. A Path that names no regular file (a device such as /dev/null, a pipe)
// is written to directly: a rename would replace the device. False, with Why set to the
// system's reason ("No space left on device"), when it cannot; the new file is removed then.
bool WriteFileWhole(const std::string& Path, std::string_view Bytes, std::string& Why);

}  // namespace safesync::watch_internal

// In-tree code (the window, the lab, their tests) names these unqualified.
using safesync::watch_internal::TracePathProblem;
using safesync::watch_internal::WriteFileWhole;
