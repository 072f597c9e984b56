// The lab's command line.
//
// ParseLabOptions is a pure function of its arguments apart from CheckPath, which the lab gives
// the real check (watch/TracePath.h: it makes and removes a file to prove one can be written);
// any thread. Every refusal is one line, naming what is wrong and ending in "see --help".
#pragma once

#include <optional>
#include <string>
#include <vector>

// Mixed: each click runs both buttons' handlers, the safe one first, in one turn of the loop (a
// click of both buttons, as one handler), so plain and safe requests meet in one queue.
enum class TPairKind { Plain, Safe, Mixed };
// SourceFirst: every source's request is queued before its own target's. HeldBehindSafe (mixed
// kind only): the safe request that the gate lets in first, then the plain targets', then, once
// a pass has taken those, the plain sources', and only after them the safe target's: the mixed
// click's freeze with the plain wait nested inside the safe one (docs/model.md).
enum class TArrivalOrder { Natural, SourceFirst, HeldBehindSafe };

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

// Why the output file Path, given to Option, cannot be written; nothing if it can.
using TPathCheck = std::optional<std::string> (*)(const std::string& Path,
                                                  const std::string& Option);

// Argv[0] is the program's name. CheckPath is asked about every --trace and --picture FILE once
// the rest of the command line is known to be good.
TParseResult ParseLabOptions(int Argc, const char* const* Argv, TPathCheck CheckPath);
TParseResult ParseLabOptions(int Argc, const char* const* Argv);  // with TracePathProblem

const char* Name(TPairKind Kind);
const char* Name(TArrivalOrder Order);
