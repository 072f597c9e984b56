#include "lab/LabOptions.h"

#include <CLI/CLI.hpp>
#include <map>

#include "lab/ExitCodes.h"

const char* Name(TPairKind Kind) { return Kind == TPairKind::Plain ? "plain" : "safe"; }
const char* Name(TArrivalOrder Order) {
  return Order == TArrivalOrder::Natural ? "natural" : "source-first";
}

TParseResult ParseLabOptions(int Argc, const char* const* Argv) {
  CLI::App App{
      "deadlock-lab: runs the demo's thread pairs through the real window on Qt's offscreen\n"
      "platform, detects a frozen main thread and explains it.",
      "deadlock-lab"};
  App.footer("Exit codes: 0 every pair ended; 3 a freeze was detected; 2 bad usage; 1 an error.");
  TLabOptions O;
  const std::map<std::string, TPairKind> Kinds{{"plain", TPairKind::Plain},
                                               {"safe", TPairKind::Safe}};
  const std::map<std::string, TArrivalOrder> Orders{{"natural", TArrivalOrder::Natural},
                                                    {"source-first", TArrivalOrder::SourceFirst}};
  App.add_option("--kind", O.Kind, "Which button: plain (TThread) or safe (TSafeSyncThread)")
      ->required()
      ->transform(CLI::CheckedTransformer(Kinds, CLI::ignore_case));
  App.add_option("--clicks", O.Clicks, "Clicks per trial")
      ->check(CLI::Range(1, 1000000))
      ->capture_default_str();
  App.add_option("--interval", O.IntervalMs, "Milliseconds between clicks")
      ->check(CLI::Range(0, 3600000))
      ->capture_default_str();
  App.add_option("--pairs", O.Pairs, "Thread pairs per click (the window starts 10)")
      ->check(CLI::Range(1, 5000))
      ->capture_default_str();
  App.add_option("--trials", O.Trials, "Trials, each in a fresh process")
      ->check(CLI::Range(1, 1000000))
      ->capture_default_str();
  App.add_option("--order", O.Order,
                 "natural, or source-first: every source's request is queued before its own "
                 "target's (the plain kind then always freezes)")
      ->transform(CLI::CheckedTransformer(Orders, CLI::ignore_case))
      ->default_str("natural");
  App.add_option("--watchdog", O.WatchdogMs,
                 "Milliseconds the main thread may stay away from the loop in a wait that cannot "
                 "end before it counts as frozen")
      ->check(CLI::Range(50, 3600000))
      ->capture_default_str();
  App.add_flag("--json", O.Json, "Print one JSON object for the run");
  App.add_option("--trace", O.TracePath,
                 "Write the trace of a trial (the first) to FILE, in the Chrome trace event "
                 "format that Perfetto and chrome://tracing open")
      ->type_name("FILE");
  App.add_flag("--trial-child", O.TrialChild, "(internal) run one trial for a parent lab")
      ->group("");

  try {
    App.parse(Argc, Argv);
  } catch (const CLI::CallForHelp&) {
    return {std::nullopt, kExitAllEnded, App.help()};
  } catch (const CLI::ParseError& E) {
    return {std::nullopt, kExitUsage,
            "deadlock-lab: " + std::string(E.what()) + "\n\n" + App.help()};
  }
  return {O, 0, ""};
}
