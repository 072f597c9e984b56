// One trial of the lab: the real window on Qt's offscreen platform, its click handlers called
// the way a click calls them, the real demo threads, watched by the watchdog.
//
// Main thread only, once per process: a freeze is permanent, so a frozen trial ends the process
// (from the watchdog's thread) after reporting.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "lab/LabOptions.h"

struct TTrialResult {
  long Clicks = 0;
  long PairsStarted = 0;
  long PairsEnded = 0;
  bool Frozen = false;
  std::vector<double> ClickToEndMs;  // for each click whose pairs all ended
  std::string DiagnosisText;         // when frozen
  std::string DiagnosisJson;         // when frozen
};

// Runs the trial to its end and returns its result; if the main thread freezes, calls Frozen
// on the watchdog's thread with the result so far instead (it must end the process).
TTrialResult RunTrial(const TLabOptions& Options,
                      const std::function<void(const TTrialResult&)>& Frozen);
