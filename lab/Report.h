// The lab's report of a run (text or JSON), and the message a trial process sends its parent.
//
// A run is one or more trials; the report counts the trials that finished and, for a run that
// was interrupted, says so and what was known by then. A trial that stopped on an error (a
// thread that could not be made, no memory) says nothing about how often a click freezes: it is
// counted apart, left out of both freeze rates, and makes the run an error. Every JSON text here is
// written and read with nlohmann-json. The JSON field names are part of the lab's interface
// (README).
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "lab/LabOptions.h"
#include "lab/Trial.h"

struct TRunReport {
  long Trials = 0;         // trials that finished without an error: the per-trial rate's base
  long ErroredTrials = 0;  // trials that finished on an error, left out of the rates
  long Clicks = 0;         // clicks made, interrupted and errored trials included
  long JudgedClicks = 0;   // clicks of the Trials: the per-click freeze rate's base
  long PairsStarted = 0;
  long PairsEnded = 0;
  long Freezes = 0;        // every freeze seen
  long JudgedFreezes = 0;  // the freezes of the Trials: what the rates count
  std::vector<double> ClickToEndMs;
  long LongestStallMs = 0;
  std::string Error;          // the first error a trial reported
  std::string GaveUpWaiting;  // with it: the pairs left running when the trial stopped waiting
  std::string TraceError;     // the trace could not be written
  int InterruptedBy = 0;      // the signal that interrupted the run; 0 if none did
  std::string FirstDiagnosisText;
  nlohmann::ordered_json FirstDiagnosis;  // null until a freeze

  void Add(const TTrialResult& R);         // a trial that finished
  void AddPartial(const TTrialResult& R);  // what an interrupted trial had done
  int ExitCode() const;                    // 128 + signal, 1 error (an errored trial), 3 freeze, 0
};

std::string ReportText(const TLabOptions& Options, const TRunReport& Report);
nlohmann::ordered_json ReportJson(const TLabOptions& Options, const TRunReport& Report);

// Writes the report (text or JSON, as the options ask) to standard output, an error to standard
// error first; returns the exit code, which is 1 when the report could not be written.
int PrintReport(const TLabOptions& Options, const TRunReport& Report);

// Writes all of Text to the file descriptor; false (errno set) if it could not.
bool WriteAll(int Fd, const std::string& Text);

// The trial process's one line for its parent, and the parent's reading of it (nothing if the
// output holds no such line).
std::string TrialMessage(const TTrialResult& Result);
std::optional<TTrialResult> ParseTrialMessage(const std::string& Output);
