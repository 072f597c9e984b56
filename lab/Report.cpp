/*
 * Adds up trial results in a TRunReport and prints the sum as text or JSON. A trial process sends
 * its result as one JSON line from TrialMessage, which ParseTrialMessage turns back into a
 * TTrialResult. Add takes a finished trial and AddPartial an interrupted one, and PrintReport then
 * formats the totals, writes them with WriteAll and gives the exit code. Totals cover whatever was
 * done, while the freeze rates use only the judged counts, which Add alone raises.
 */
#include "lab/Report.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "lab/ExitCodes.h"
#include "lab/Stats.h"

using TJson = nlohmann::ordered_json;

// Add calls this itself, so a result goes to one of the two, never to both, or its clicks and
// pairs would count twice.
void TRunReport::AddPartial(const TTrialResult& R) {
  Clicks += R.Clicks;
  PairsStarted += R.PairsStarted;
  PairsEnded += R.PairsEnded;
  ClickToEndMs.insert(ClickToEndMs.end(), R.ClickToEndMs.begin(), R.ClickToEndMs.end());
  LongestStallMs = std::max(LongestStallMs, R.LongestStallMs);
  // Both texts are taken from the same trial, so that the reason for giving up belongs to the
  // error shown beside it.
  if (Error.empty()) {
    Error = R.Error;
    GaveUpWaiting = R.GaveUpWaiting;
  }
  if (TraceError.empty()) TraceError = R.TraceError;
  // Freezes goes up only for a frozen trial, and its value before the increment is 0 just once, so
  // the first diagnosis is kept.
  if (R.Frozen && Freezes++ == 0) {
    FirstDiagnosisText = R.DiagnosisText;
    FirstDiagnosis = R.Diagnosis;
  }
}

// Say three trials make 10 clicks and end, freeze at click 4, and stop on an error after 6. Then
// Clicks is 20, but Trials is 2, JudgedClicks 14, JudgedFreezes 1 and ErroredTrials 1, and the
// rate per trial is 1 of 2.
void TRunReport::Add(const TTrialResult& R) {
  AddPartial(R);
  if (!R.Error.empty()) {
    ++ErroredTrials;
    return;
  }
  ++Trials;
  JudgedClicks += R.Clicks;
  if (R.Frozen) ++JudgedFreezes;
}

// The order is the rule: a signal outranks an error, and an error outranks a freeze. SIGINT is 2,
// so it gives 130 even if a trial froze before it. Error is tested besides the count because
// AddPartial can set it without an errored trial.
int TRunReport::ExitCode() const {
  if (InterruptedBy != 0) return kExitSignalBase + InterruptedBy;
  if (ErroredTrials > 0 || !Error.empty() || !TraceError.empty()) return kExitError;
  return Freezes > 0 ? kExitFreeze : kExitAllEnded;
}

namespace {

std::string Fixed(double Value, int Digits) {
  char Buffer[64];
  std::snprintf(Buffer, sizeof Buffer, "%.*f", Digits, Value);
  return Buffer;
}

// For example, 0.1234567 with 6 digits is scaled to 123456.7, rounded to 123457 and scaled back to
// 0.123457.
double Rounded(double Value, int Digits) {
  const double Scale = std::pow(10.0, Digits);
  return std::round(Value * Scale) / Scale;
}

const char* SignalName(int Number) {
  return Number == SIGINT ? "SIGINT" : Number == SIGTERM ? "SIGTERM" : "a signal";
}

// Callers must rule out an Of of zero first. The casts come before the division, which would
// otherwise drop the fraction.
double Rate(long Freezes, long Of) {
  return static_cast<double>(Freezes) / static_cast<double>(Of);
}

// "x% of n <what>, 95% Wilson interval a% to b%", or "none" when there is nothing to count;
// then the errored trials left out, if any.
std::string RateText(long Freezes, long Of, const char* What, int Digits, long Errored) {
  const std::string LeftOut =
      Errored == 0 ? "" : " (" + std::to_string(Errored) + " errored trial(s) left out)";
  // Reached when no trial has finished or all of them stopped on an error; it also guards the
  // division in Rate.
  if (Of == 0) return std::string("none (no ") + What + " to count)" + LeftOut;
  const TInterval W = WilsonInterval(Freezes, Of);
  return Fixed(100 * Rate(Freezes, Of), Digits) + "% of " + std::to_string(Of) + " " + What +
         ", 95% Wilson interval " + Fixed(100 * W.Low, Digits) + "% to " +
         Fixed(100 * W.High, Digits) + "%" + LeftOut;
}

// These are the figures asked for; what was really done follows in the counts.
std::string Header(const TLabOptions& O) {
  std::ostringstream Out;
  Out << "deadlock-lab: kind " << Name(O.Kind) << ", order " << Name(O.Order) << ", " << O.Clicks
      << " click(s) of " << O.Pairs << " pair(s) every " << O.IntervalMs << " ms, " << O.Trials
      << " trial(s), watchdog " << O.WatchdogMs << " ms\n";
  return Out.str();
}

std::string Notes(const TLabOptions& O, const TRunReport& R) {
  std::string Out;
  if (R.InterruptedBy != 0) {
    // A trial child, or a run of one trial, reports on that trial as far as it got, so a number of
    // finished trials would say nothing there.
    Out += std::string("INTERRUPTED by ") + SignalName(R.InterruptedBy) + ": " +
           (O.Trials > 1 && !O.TrialChild
                ? "the figures below cover the " + std::to_string(R.Trials + R.ErroredTrials) +
                      " trial(s) that finished\n"
                : std::string("the figures below are what the trial had done by then\n"));
  }
  if (!R.Error.empty()) {
    Out += "ERROR: " + R.Error +
           "; no more clicks were made, and the pairs already started were waited for as long "
           "as they kept ending" +
           (R.GaveUpWaiting.empty() ? std::string() : "; " + R.GaveUpWaiting) + "\n";
  }
  if (!R.TraceError.empty()) Out += "ERROR: " + R.TraceError + "\n";
  return Out;
}

}  // namespace

std::string ReportText(const TLabOptions& O, const TRunReport& R) {
  std::ostringstream Out;
  if (!R.FirstDiagnosisText.empty())
    Out << (R.Trials + R.ErroredTrials > 1 ? "First freeze:\n" : "") << R.FirstDiagnosisText
        << "\n";
  Out << Header(O) << Notes(O, R) << "clicks: " << R.Clicks << "  pairs started: " << R.PairsStarted
      << "  pairs ended: " << R.PairsEnded << "  freezes: " << R.Freezes << "\n"
      << "click to last pair ended: ";
  // Summarize gives zeros for no values, which would read as clicks that ended at once.
  if (R.ClickToEndMs.empty()) {
    Out << "none (0 clicks ended)\n";
  } else {
    const TSummary S = Summarize(R.ClickToEndMs);
    Out << "median " << Fixed(S.Median, 2) << " ms, p95 " << Fixed(S.P95, 2) << " ms, max "
        << Fixed(S.Max, 2) << " ms (" << R.ClickToEndMs.size() << " clicks ended)\n";
  }
  Out << "longest stall (main thread away from its loop): " << R.LongestStallMs << " ms\n"
      << "freeze rate per trial: "
      << RateText(R.JudgedFreezes, R.Trials, "trial(s)", 1, R.ErroredTrials) << "\n";
  // With one click per trial this would repeat the rate above. A trial reports at most one freeze,
  // so both rates share the same numerator. Three decimals keep rare freezes visible: 1 in 20000
  // clicks is 0.005%.
  if (O.Clicks > 1)
    Out << "freeze rate per click: "
        << RateText(R.JudgedFreezes, R.JudgedClicks, "click(s)", 3, R.ErroredTrials) << "\n";
  return Out.str();
}

namespace {

// Null means there was nothing to count, which a reader must be able to tell from a rate of 0.
TJson RateJson(long Freezes, long Of) { return Of == 0 ? TJson() : TJson(Rate(Freezes, Of)); }

// The bounds are fractions from 0 to 1, unlike the percentages in the text report.
TJson IntervalJson(long Freezes, long Of) {
  if (Of == 0) return nullptr;
  const TInterval W = WilsonInterval(Freezes, Of);
  return {{"low", Rounded(W.Low, 6)}, {"high", Rounded(W.High, 6)}};
}

// Every error of the run in one text ("a; b"), or null when there was none.
TJson ErrorJson(const TRunReport& R) {
  if (R.Error.empty() && R.TraceError.empty()) return nullptr;
  // Here at most one of the two has text, so joining them gives just that one.
  if (R.Error.empty() || R.TraceError.empty()) return R.Error + R.TraceError;
  return R.Error + "; " + R.TraceError;
}

TJson ClickToEndJson(const std::vector<double>& Ms) {
  // All four keys are there from the start, so a reader finds them even without values, and
  // filling them in later keeps their order.
  TJson Out{{"count", Ms.size()}, {"median", nullptr}, {"p95", nullptr}, {"max", nullptr}};
  if (Ms.empty()) return Out;
  const TSummary S = Summarize(Ms);
  Out["median"] = Rounded(S.Median, 3);
  Out["p95"] = Rounded(S.P95, 3);
  Out["max"] = Rounded(S.Max, 3);
  return Out;
}

}  // namespace

// The keys do not depend on the outcome; a value that does not apply is null. "trials" leaves out
// the errored ones, so it can be below "trials_requested" in a run that was not interrupted.
// "exit_code" is the run's own: if this text cannot be written, PrintReport returns 1 instead.
TJson ReportJson(const TLabOptions& O, const TRunReport& R) {
  return {{"kind", Name(O.Kind)},
          {"order", Name(O.Order)},
          {"clicks_per_trial", O.Clicks},
          {"interval_ms", O.IntervalMs},
          {"pairs_per_click", O.Pairs},
          {"trials", R.Trials},
          {"trials_errored", R.ErroredTrials},
          {"trials_requested", O.Trials},
          {"watchdog_ms", O.WatchdogMs},
          {"clicks", R.Clicks},
          {"pairs_started", R.PairsStarted},
          {"pairs_ended", R.PairsEnded},
          {"freezes", R.Freezes},
          {"click_to_end_ms", ClickToEndJson(R.ClickToEndMs)},
          {"longest_stall_ms", R.LongestStallMs},
          {"freeze_rate", RateJson(R.JudgedFreezes, R.Trials)},
          {"freeze_rate_ci95", IntervalJson(R.JudgedFreezes, R.Trials)},
          {"freeze_rate_per_click", RateJson(R.JudgedFreezes, R.JudgedClicks)},
          {"freeze_rate_per_click_ci95", IntervalJson(R.JudgedFreezes, R.JudgedClicks)},
          {"interrupted", R.InterruptedBy != 0},
          {"signal", R.InterruptedBy != 0 ? TJson(SignalName(R.InterruptedBy)) : TJson()},
          {"error", ErrorJson(R)},
          {"stopped_waiting", R.GaveUpWaiting.empty() ? TJson() : TJson(R.GaveUpWaiting)},
          {"trace_error", R.TraceError.empty() ? TJson() : TJson(R.TraceError)},
          {"exit_code", R.ExitCode()},
          {"first_diagnosis", R.FirstDiagnosis}};
}

// One write may take only part of the text, so the loop goes on from Done until all is out. An
// empty text succeeds without a write.
bool WriteAll(int Fd, const std::string& Text) {
  for (std::size_t Done = 0; Done < Text.size();) {
    const ssize_t N = ::write(Fd, Text.data() + Done, Text.size() - Done);
    // A signal that arrives before anything was written is no failure, so the same part is tried
    // again.
    if (N < 0 && errno == EINTR) continue;
    if (N <= 0) return false;
    Done += static_cast<std::size_t>(N);
  }
  return true;
}

int PrintReport(const TLabOptions& O, const TRunReport& R) {
  if (!R.Error.empty()) WriteAll(STDERR_FILENO, "deadlock-lab: " + R.Error + "\n");
  if (!R.TraceError.empty()) WriteAll(STDERR_FILENO, "deadlock-lab: " + R.TraceError + "\n");
  const std::string Text = O.Json ? ReportJson(O, R).dump() + "\n" : ReportText(O, R);
  if (!WriteAll(STDOUT_FILENO, Text)) {
    // The reason is copied before the next write, which may change errno.
    const std::string Why = std::strerror(errno);
    WriteAll(STDERR_FILENO,
             "deadlock-lab: cannot write the report to standard output: " + Why + "\n");
    return kExitError;
  }
  return R.ExitCode();
}

// The outer "trial" key is how the parent tells this line from other output. dump without an
// indent escapes newlines inside strings, so a diagnosis of several lines still travels as one.
std::string TrialMessage(const TTrialResult& R) {
  const TJson Message{{"trial",
                       {{"clicks", R.Clicks},
                        {"pairs_started", R.PairsStarted},
                        {"pairs_ended", R.PairsEnded},
                        {"frozen", R.Frozen},
                        {"click_to_end_ms", R.ClickToEndMs},
                        {"longest_stall_ms", R.LongestStallMs},
                        {"error", R.Error},
                        {"stopped_waiting", R.GaveUpWaiting},
                        {"trace_error", R.TraceError},
                        {"diagnosis_text", R.DiagnosisText},
                        {"diagnosis", R.Diagnosis}}}};
  return Message.dump() + "\n";
}

std::optional<TTrialResult> ParseTrialMessage(const std::string& Output) {
  std::istringstream Lines(Output);
  for (std::string Line; std::getline(Lines, Line);) {
    // With exceptions switched off, a line that is not JSON comes back as discarded and is
    // skipped, so other output before the message does no harm.
    const TJson Message = TJson::parse(Line, nullptr, false);
    if (Message.is_discarded() || !Message.is_object() || !Message.contains("trial")) continue;
    // A missing field or a wrong type throws. The search then ends with no result, and later lines
    // are not tried, so a field added to TrialMessage and read here must be present on both sides.
    try {
      const TJson& T = Message.at("trial");
      TTrialResult R;
      R.Clicks = T.at("clicks").get<long>();
      R.PairsStarted = T.at("pairs_started").get<long>();
      R.PairsEnded = T.at("pairs_ended").get<long>();
      R.Frozen = T.at("frozen").get<bool>();
      R.ClickToEndMs = T.at("click_to_end_ms").get<std::vector<double>>();
      R.LongestStallMs = T.at("longest_stall_ms").get<long>();
      R.Error = T.at("error").get<std::string>();
      R.GaveUpWaiting = T.at("stopped_waiting").get<std::string>();
      R.TraceError = T.at("trace_error").get<std::string>();
      R.DiagnosisText = T.at("diagnosis_text").get<std::string>();
      R.Diagnosis = T.at("diagnosis");
      return R;
    } catch (const nlohmann::json::exception&) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}
