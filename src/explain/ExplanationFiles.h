// The folder that a frozen program leaves for safesync-explain, its explanation window.
//
// The frozen program (its watchdog's thread, through ExplanationLauncher.h) makes a private
// folder, `safesync-explain.XXXXXX` under $TMPDIR or /tmp, and writes three files into it: first
// a marker that names the process that made the folder, then the trace and the diagnosis. A
// write that fails removes what was written and the folder, so a failure leaves nothing.
//
// The viewer looks at a folder through TFreezeFolder: a real folder (not a link to one) of this
// user, opened once, so that what it reads and removes is the folder it looked at. Its marker
// says who made it for a freeze. Only the viewer that this maker started (the maker is its
// parent) removes anything, and then exactly the three files the maker wrote (each only if it is
// still a plain file), then the folder itself if that leaves it empty: whatever else someone put
// there stays, and so does the folder. A folder with another maker's marker (one that a person
// kept, say) is only read. A folder without a marker was not made for a freeze.
//
// Every function may be called from any thread; none keeps state beyond its object. Each file
// read here is bounded (the diagnosis by kMaxDiagnosisBytes; the trace is read by the timeline's
// reader, with its own limit). No Qt.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace safesync::explanation_files {

inline constexpr const char* kTrace = "trace.json";          // the Chrome trace up to the freeze
inline constexpr const char* kDiagnosis = "diagnosis.json";  // the diagnosis as JSON, and "text"
inline constexpr const char* kMarker = "made-by";            // MarkerText of the maker
// A diagnosis lists the main thread's frames and its stuck waits: a few kilobytes, and far below
// this even for a freeze of thousands of pairs.
inline constexpr std::size_t kMaxDiagnosisBytes = std::size_t{16} << 20;

// What the marker of a folder made by process Maker holds: its number and when it started, so
// that a later process given the same number is not taken for it; and the maker a marker names
// (nothing when Text is not a marker).
std::string MarkerText(pid_t Maker);
std::optional<pid_t> MarkerMaker(std::string_view Text);

// Where the folders go: $TMPDIR, or /tmp when it is unset or empty.
std::string TemporaryRoot();

// Makes a folder under Root and writes the marker (of this process), Trace and Diagnosis into it.
// Returns the folder; on any failure, an empty string with Why set ("cannot write trace.json in
// DIR: File too large"), and nothing left behind.
std::string Leave(const std::string& Root, const std::string& Trace, const std::string& Diagnosis,
                  std::string& Why);

// Removes what Leave wrote into Dir, and Dir if that leaves it empty: for a folder of this
// process's own that its viewer will not take.
void RemoveLeft(const std::string& Dir) noexcept;

// A folder looked at once, for reading what a freeze left in it. Use from one thread.
class TFreezeFolder {
 public:
  // Opens Dir when it is a real folder of this user, the same one its path named when looked at;
  // otherwise Opened() is false and Why() says why ("it is not a folder").
  explicit TFreezeFolder(const std::string& Dir);
  ~TFreezeFolder();
  TFreezeFolder(const TFreezeFolder&) = delete;
  TFreezeFolder& operator=(const TFreezeFolder&) = delete;

  bool Opened() const { return FFd >= 0; }
  const std::string& Why() const { return FWhy; }
  int Fd() const { return FFd; }  // for reading the trace with openat; -1 when not opened
  // Its marker (MarkerText of its maker); nothing when it holds none (or is not opened).
  std::optional<std::string> Marker() const;
  // The diagnosis, whole; false with Why ("diagnosis.json holds more than ... bytes") if not.
  bool ReadDiagnosis(std::string& Out, std::string& Why) const;
  // Removes the three files Leave writes (each only while a plain file), then the folder if empty.
  void RemoveWritten() const noexcept;

 private:
  std::string FPath;
  std::string FWhy;
  int FFd = -1;
};

}  // namespace safesync::explanation_files

// The short name for this source tree's viewer and tests.
namespace explanation_files = safesync::explanation_files;
