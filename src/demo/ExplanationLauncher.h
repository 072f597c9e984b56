// TExplanationLauncher: starts the explanation window (ExplanationWindow.h) for a frozen
// program, from a thread of its own that lives as long as that window.
//
// The window's process is tied to the thread that starts it (platform/process/ChildProcess.h):
// the watchdog's thread returns once it has reported, and the frozen main thread can start
// nothing, so this object keeps a thread waiting, from construction, to be handed the
// directory. Show may be called once, from any thread (the watchdog's); it leaves the files
// (ExplanationFiles.h: a write that fails leaves nothing, and says so on standard error) and
// returns at once. The thread ("explain window" to gdb and top) then starts the window, passes on
// what it prints to standard output, and ends when the window's process does, removing what the
// window did not take. The destructor (main thread) stops the thread, ending the window if it is
// still there: BLOCKS for at most a tenth of a second.
#pragma once

#include <string>
#include <thread>

#include "platform/threads/Mutex.h"
#include "watch/Watchdog.h"

class TChildProcess;

class TExplanationLauncher {
 public:
  TExplanationLauncher();
  ~TExplanationLauncher();
  TExplanationLauncher(const TExplanationLauncher&) = delete;
  TExplanationLauncher& operator=(const TExplanationLauncher&) = delete;

  // TraceJson: the trace up to the freeze; Text: the diagnosis as reported.
  void Show(const TFreezeDiagnosis& Diagnosis, const TThreadNamer& NameOf, const std::string& Text,
            const std::string& TraceJson);

 private:
  void Run(std::stop_token Stop);
  static void PassOnWhatItSays(TChildProcess& Window, const std::stop_token& Stop);

  safesync::sync_internal::TMutex FLock;
  safesync::sync_internal::TStoppableConditionVariable FHanded;
  std::string FDir GUARDED_BY(FLock);  // set once by Show
  std::jthread FThread;                // last: starts once the rest exists
};
