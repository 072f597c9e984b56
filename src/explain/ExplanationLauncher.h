// TExplanationLauncher: starts safesync-explain, the explanation window, for a frozen program,
// from a thread of its own that lives as long as that window.
//
// Any program that watches its own main thread can own one: the demo's window does
// (demo/FreezeExplainer.h), and so can a program built on the library. No Qt, and nothing of the
// watch: it is handed the diagnosis and the trace as the JSON text they are saved as.
//
// The viewer is the program safesync-explain next to the running program (the folder of
// /proc/self/exe), or else the first one on PATH, looked for when this object is made. The
// window's process is tied to the thread that starts it (platform/process/ChildProcess.h): the
// watchdog's thread returns once it has reported, and the frozen main thread can start nothing,
// so this object keeps a thread waiting, from construction, to be handed the directory. Show may
// be called once, from any thread (the watchdog's); it leaves the files (ExplanationFiles.h: a
// write that fails leaves nothing, and says so on standard error) and returns at once. The thread
// ("explain window" to gdb and top) then starts `safesync-explain DIR`, passes on what it prints
// to standard output, and ends when the window's process does, removing what the window did not
// take. "End the frozen program" in that window kills this process (SIGKILL). The destructor
// (main thread) stops the thread, ending the window if it is still there: BLOCKS for at most a
// tenth of a second.
#pragma once

#include <string>
#include <thread>

#include "platform/threads/Mutex.h"

namespace safesync {

namespace process_internal {
class TChildProcess;
}

inline constexpr const char* kExplanationViewer = "safesync-explain";

// Where the viewer is for the program at ProgramPath: kExplanationViewer in the same folder when
// that is an executable file, or else the first executable one in the folders of SearchPath (a
// PATH value, ':' between folders; nullptr or empty: none). Empty when there is none. Any thread.
std::string FindExplanationViewer(const std::string& ProgramPath, const char* SearchPath);

class TExplanationLauncher {
 public:
  // Program: how the lines this object writes to standard error begin ("deadlock-demo").
  explicit TExplanationLauncher(std::string Program);
  ~TExplanationLauncher();
  TExplanationLauncher(const TExplanationLauncher&) = delete;
  TExplanationLauncher& operator=(const TExplanationLauncher&) = delete;

  // DiagnosisJson: the diagnosis as a JSON object (FreezeJson, with its "text" as reported, and
  // "program": the program's name to show); TraceJson: the Chrome trace up to the freeze.
  void Show(const std::string& DiagnosisJson, const std::string& TraceJson);

  const std::string& Viewer() const { return FViewer; }  // empty when none was found

 private:
  void Run(std::stop_token Stop);
  static void PassOnWhatItSays(process_internal::TChildProcess& Window,
                               const std::stop_token& Stop);

  const std::string FProgram;
  const std::string FViewer;
  sync_internal::TMutex FLock;
  sync_internal::TStoppableConditionVariable FHanded;
  std::string FDir GUARDED_BY(FLock);  // set once by Show
  std::jthread FThread;                // last: starts once the rest exists
};

}  // namespace safesync
