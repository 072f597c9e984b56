// TFreezeExplainer: what `deadlock-demo --explain [--trace FILE]` adds to the window.
//
// While it exists the lab's watchdog watches the main thread, and names the threads by the
// names the click handler gave them ("plain click 1 pair 3 target"). When the window freezes, the
// watchdog's thread writes the diagnosis to standard error, once, and, with a trace file, the
// trace up to that moment: the main thread will never come back to do it. Unless told not to, it
// also has the explanation window, safesync-explain, shown (explain/ExplanationLauncher.h), so the
// program traces from the start. A trace file is also written when the window closes normally
// (`WriteFinalTrace` says whether that write failed; its reason goes to standard error). Make it on
// the main thread after Application->Initialize, before Run; one at a time.
#pragma once

#include <memory>
#include <string>

namespace safesync {
class TExplanationLauncher;
}
namespace safesync::watch_internal {
class TWatchdog;
}

class TFreezeExplainer {
 public:
  // TracePath empty: no trace file. Window: also show the explanation window on a freeze.
  TFreezeExplainer(std::string TracePath, bool Window);
  ~TFreezeExplainer();  // writes the trace of a session that did not freeze, if not yet written
  // Writes the trace of a session that did not freeze now (once); false when it cannot.
  bool WriteFinalTrace();
  TFreezeExplainer(const TFreezeExplainer&) = delete;
  TFreezeExplainer& operator=(const TFreezeExplainer&) = delete;

 private:
  std::string FTracePath;
  bool FTraceWritten = false;
  std::unique_ptr<safesync::TExplanationLauncher>
      FLauncher;  // outlives the watchdog, which uses it
  std::unique_ptr<safesync::watch_internal::TWatchdog> FWatchdog;
};
