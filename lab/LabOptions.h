// The lab's command line.
#pragma once

#include <optional>
#include <string>
#include <vector>

enum class TPairKind { Plain, Safe };
enum class TArrivalOrder { Natural, SourceFirst };

struct TLabOptions {
  TPairKind Kind = TPairKind::Plain;
  int Clicks = 1;
  int IntervalMs = 0;
  int Pairs = 10;
  int Trials = 1;
  TArrivalOrder Order = TArrivalOrder::Natural;
  int WatchdogMs = 3000;
  bool Json = false;
  std::string TracePath;              // empty: no trace
  std::vector<std::string> Pictures;  // timelines of the trace to draw, .png or .svg
  std::string Span = "last-click";    // which stretch the pictures show (timeline/TimelineModel.h)
  std::string DrawTrace;              // draw the pictures of this trace file instead of a trial
  bool TrialChild = false;            // internal: run one trial and report it to the parent
};

struct TParseResult {
  std::optional<TLabOptions> Options;  // empty: exit with ExitCode after printing Message
  int ExitCode = 0;
  std::string Message;  // to stdout for --help, to stderr otherwise
};

TParseResult ParseLabOptions(int Argc, const char* const* Argv);

const char* Name(TPairKind Kind);
const char* Name(TArrivalOrder Order);
