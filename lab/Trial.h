// One trial of the lab: the real window on Qt's offscreen platform, its click handlers called
// the way a click calls them, the real demo threads, watched by the watchdog.
//
// Main thread only, once per process: a freeze is permanent, so a frozen trial ends the process
// (from the watchdog's thread) after reporting.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "lab/LabOptions.h"

struct TTrialResult {
  long Clicks = 0;
  long PairsStarted = 0;
  long PairsEnded = 0;
  bool Frozen = false;
  std::vector<double> ClickToEndMs;  // for each click whose pairs all ended
  long LongestStallMs = 0;           // the longest time the main thread was away from its loop
  std::string Error;                 // what stopped the clicks (a thread creation error), if any
  std::string GaveUpWaiting;         // after an error: how many pairs were left running, and why
  std::string TraceError;            // why the trace file could not be written, if it could not
  std::string DiagnosisText;         // when frozen
  nlohmann::ordered_json Diagnosis;  // when frozen; null otherwise
};

// Runs the trial to its end and returns its result; if the main thread freezes, calls Frozen
// on the watchdog's thread with the result so far instead (it must end the process).
// An exception that leaves a click (a thread that cannot be created, no memory) or that ends a
// worker stops the clicks: the trial then ends once the pairs already started have ended, or
// have stopped ending for the watchdog time, with Error set. If the main thread itself is stuck
// after such an error (away from its loop for the watchdog time), Frozen is called from another
// thread with the result so far, Error set and not frozen. With no memory left for a report,
// the trial ends the process with one line on standard error and exit code 1.
TTrialResult RunTrial(const TLabOptions& Options,
                      const std::function<void(const TTrialResult&)>& Frozen);

// What the running trial knows now, a stall still under way included. Any thread (for a report
// made while the main thread is elsewhere: a freeze, an interruption).
TTrialResult TrialSoFar();
