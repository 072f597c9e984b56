// TFreezeExplainer: what `deadlock-demo --explain [--trace FILE]` adds to the window.
//
// While it exists the lab's watchdog watches the main thread, and names the threads by the
// names the click handler gave them ("plain click 1 pair 3 target"). When the window freezes, the
// watchdog's thread writes the diagnosis to standard error, once, and, with a trace file, the trace
// up to that moment: the main thread will never come back to do it. A trace file is also written
// when the window closes normally. Make it on the main thread after Application->Initialize, before
// Run; one at a time.
#pragma once

#include <memory>
#include <string>

class TWatchdog;

class TFreezeExplainer {
 public:
  explicit TFreezeExplainer(std::string TracePath);  // empty: no trace
  ~TFreezeExplainer();  // writes the trace of a session that did not freeze
  TFreezeExplainer(const TFreezeExplainer&) = delete;
  TFreezeExplainer& operator=(const TFreezeExplainer&) = delete;

 private:
  std::string FTracePath;
  std::unique_ptr<TWatchdog> FWatchdog;
};

// The demo's command line: nothing, or `--explain`, `--trace FILE` (which implies --explain).
struct TDemoOptions {
  bool Explain = false;
  std::string TracePath;
};
// False for anything else.
bool ParseDemoOptions(int Argc, char** Argv, TDemoOptions& Options);
