// TFreezeExplainer: what `deadlock-demo --explain [--trace FILE]` adds to the window.
//
// While it exists it names the demo's threads as the lab does ("click 1 pair 3 target"), and
// the lab's watchdog watches the main thread. When the window freezes, the watchdog's thread
// writes the diagnosis to standard error, once, and, with a trace file, the trace up to that
// moment: the main thread will never come back to do it. A trace file is also written when the
// window closes normally; `TraceFailed` then tells whether that write failed (its reason went to
// standard error). Make it on the main thread after Application->Initialize, before Run; one at
// a time.
#pragma once

#include <memory>
#include <string>

class TWatchdog;

class TFreezeExplainer {
 public:
  explicit TFreezeExplainer(std::string TracePath);  // empty: no trace
  ~TFreezeExplainer();  // writes the trace of a session that did not freeze, if not yet written
  // Writes the trace of a session that did not freeze now (once); false when it cannot.
  bool WriteFinalTrace();
  TFreezeExplainer(const TFreezeExplainer&) = delete;
  TFreezeExplainer& operator=(const TFreezeExplainer&) = delete;

 private:
  std::string FTracePath;
  bool FTraceWritten = false;
  std::unique_ptr<TWatchdog> FWatchdog;
};

// The demo's command line: nothing, or `--explain`, `--trace FILE` (which implies --explain).
struct TDemoOptions {
  bool Help = false;  // --help or -h: the usage on standard output, exit status 0
  bool Explain = false;
  std::string TracePath;
};
// False for anything else, with Problem set when there is more to say than the usage (a trace
// file that cannot be written: see watch/TracePath.h).
bool ParseDemoOptions(int Argc, char** Argv, TDemoOptions& Options, std::string& Problem);
