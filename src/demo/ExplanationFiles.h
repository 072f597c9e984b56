// The folder that a frozen program leaves for its explanation window (ExplanationWindow.h).
//
// The frozen program (its watchdog's thread, through ExplanationLauncher.h) makes a private
// folder, `deadlock-demo-explain.XXXXXX` under $TMPDIR or /tmp, and writes three files into it:
// first a marker that names the process that made the folder, then the trace and the diagnosis.
// A write that fails removes what was written and the folder, so a failure leaves nothing.
//
// The window's process, started by that program, takes the folder only when it is one of these,
// made by its own parent: a real folder (not a link to one) of this user, holding the marker with
// the parent's process number. Anything else is refused and nothing in it is touched, so
// `deadlock-demo --explanation-window DIR` given a folder of a person's own removes nothing.
// From a folder it takes, it reads the two files and removes exactly the three files the frozen
// program wrote (each only if it is still a plain file), then the folder itself if that leaves
// it empty: whatever else someone put there stays, and so does the folder.
//
// Every function may be called from any thread; none keeps state. Each file read is bounded by
// kMaxFileBytes.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace explanation_files {

inline constexpr const char* kTrace = "trace.json";          // the Chrome trace up to the freeze
inline constexpr const char* kDiagnosis = "diagnosis.json";  // FreezeJson, and "text"
inline constexpr const char* kMarker = "made-by";            // MarkerText of the maker
// No trace the program writes comes near this: its rings hold at most about 26 MiB of records.
inline constexpr std::size_t kMaxFileBytes = std::size_t{256} << 20;

// What the marker of a folder made by process Maker holds.
std::string MarkerText(pid_t Maker);

// Where the folders go: $TMPDIR, or /tmp when it is unset or empty.
std::string TemporaryRoot();

// Makes a folder under Root and writes the marker (of this process), Trace and Diagnosis into it.
// Returns the folder; on any failure, an empty string with Why set ("cannot write trace.json in
// DIR: File too large"), and nothing left behind.
std::string Leave(const std::string& Root, const std::string& Trace, const std::string& Diagnosis,
                  std::string& Why);

enum class TTaken {
  Taken,       // read, and what the maker wrote removed
  NotOurs,     // not a folder made by Maker: nothing touched
  Unreadable,  // made by Maker, but a file is missing, too large or unreadable: removed all the
               // same
};
struct TFiles {
  std::string Trace, Diagnosis;
};
// Reads the folder Dir that process Maker left, into Files, and removes what Maker wrote there.
// Why says what went wrong when the result is not Taken.
TTaken Take(const std::string& Dir, pid_t Maker, TFiles& Files, std::string& Why);

// Removes what Leave wrote into Dir, and Dir if that leaves it empty: for a folder of this
// process's own that its window will not take.
void RemoveLeft(const std::string& Dir) noexcept;

}  // namespace explanation_files
