/*
 * Turns the lab's command line into a TLabOptions, or into a refusal that carries an exit code and
 * a message. CLI11 splits the arguments, and the validators built here rewrite a value's text
 * before CLI11 converts it into the field it is bound to. Checks that span several options, or ask
 * whether an option was given at all, follow the parse. Kind and order stay words until the end,
 * where they become enum values; the Name functions turn those back into the same words.
 */
#include "lab/LabOptions.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <utility>
#include <vector>

#include "lab/ExitCodes.h"
#include "lab/Picture.h"
#include "timeline/TimelineModel.h"
#include "watch/TracePath.h"

// These words must stay the ones the --kind list accepts: the picture title prints them as part of
// a command line.
const char* Name(TPairKind Kind) {
  switch (Kind) {
    case TPairKind::Plain:
      return "plain";
    case TPairKind::Safe:
      return "safe";
    case TPairKind::Mixed:
      return "mixed";
  }
  // The switch has no default, so a compiler can warn about an enumerator without a case; this
  // return serves values outside the enum.
  return "plain";
}
const char* Name(TArrivalOrder Order) {
  switch (Order) {
    case TArrivalOrder::Natural:
      return "natural";
    case TArrivalOrder::SourceFirst:
      return "source-first";
    case TArrivalOrder::HeldBehindSafe:
      return "held-behind-safe";
  }
  return "natural";
}

namespace {

// Empty text is no number, and DecimalIn relies on that: it subtracts 1 from the size, which would
// wrap round at zero. The unsigned char parameter keeps bytes above 127 from reaching isdigit as
// negative values.
bool AllDigits(const std::string& Text) {
  return !Text.empty() &&
         std::all_of(Text.begin(), Text.end(), [](unsigned char C) { return std::isdigit(C); });
}

// A decimal whole number from Low to High, written back in plain decimal: CLI11's own conversion
// would read "010" as octal and "0x10" as hexadecimal.
CLI::Validator DecimalIn(long Low, long High) {
  // Captured by value, like the limits, because the lambda runs during the parse, after this
  // function has returned.
  const std::string Range = std::to_string(Low) + " to " + std::to_string(High);
  return CLI::Validator(
      [Low, High, Range](std::string& Value) -> std::string {
        const bool Negative = !Value.empty() && Value[0] == '-';
        const std::string Digits = Negative ? Value.substr(1) : Value;
        if (!AllDigits(Digits)) return "'" + Value + "' is not a decimal whole number";
        // Finds the first digit to keep. "-007" gives Digits "007", First 2 and Plain "7", and is
        // written back as "-7". For "000" the search finds nothing, and min picks the last
        // position, so one zero is left.
        const std::size_t First = std::min(Digits.find_first_not_of('0'), Digits.size() - 1);
        const std::string Plain = Digits.substr(First);
        // More digits than any value in range is out of range, whatever they say.
        const bool Fits = Plain.size() <= 9;
        // Nine digits fit a long even where it has 32 bits, so stol cannot throw here. A limit
        // above 999999999 would need this cap raised as well.
        const long Number = Fits ? (Negative ? -1 : 1) * std::stol(Plain) : 0;
        // Fits has to be tested too: a number that is too long was set to 0, which --interval
        // would accept.
        if (!Fits || Number < Low || Number > High)
          return "'" + Value + "' is not in range " + Range;
        Value = std::to_string(Number);
        return "";
      },
      Range);
}

// One of Names, in any case, written back as the name itself.
CLI::Validator OneOf(std::vector<std::string> Names) {
  std::string List;
  for (const std::string& N : Names) List += (List.empty() ? "" : ", ") + N;
  return CLI::Validator(
      [Names, List](std::string& Value) -> std::string {
        std::string Lower = Value;
        // Only the given text is lowered, so the entries of Names must be lower case themselves or
        // nothing could match them.
        for (char& C : Lower) C = static_cast<char>(std::tolower(static_cast<unsigned char>(C)));
        if (std::find(Names.begin(), Names.end(), Lower) == Names.end())
          return "'" + Value + "' is not one of: " + List;
        Value = Lower;
        return "";
      },
      "one of: " + List);
}

// A usage error: its one line, and where to look for the rest. A message of several lines (the
// parser's own, a file name with a newline in it) is folded into one.
TParseResult Refused(std::string Why) {
  for (char& C : Why)
    if (C == '\n' || C == '\r') C = ' ';
  return {std::nullopt, kExitUsage, "deadlock-lab: " + Why + " (see --help)\n"};
}

// What --draw does nothing with: every option that shapes a trial or its report.
constexpr const char* kTrialOptions[] = {"--kind",   "--clicks",     "--interval", "--pairs",
                                         "--trials", "--order",      "--watchdog", "--json",
                                         "--trace",  "--trial-child"};

// The trial options given, as "--clicks, --kind"; empty if none was.
std::string IdleWithDraw(const CLI::App& App) {
  // Counts what was typed, not what changed: "--clicks 1" is listed although 1 is the default.
  // Each name in kTrialOptions must be registered with the parser, because count throws for an
  // option it does not know.
  std::string Given;
  for (const char* Option : kTrialOptions)
    if (App.count(Option) > 0) Given += (Given.empty() ? "" : ", ") + std::string(Option);
  return Given;
}

}  // namespace

TParseResult ParseLabOptions(int Argc, const char* const* Argv) {
  return ParseLabOptions(Argc, Argv, &TracePathProblem);
}

TParseResult ParseLabOptions(int Argc, const char* const* Argv, TPathCheck CheckPath) {
  CLI::App App{
      "deadlock-lab: runs the demo's thread pairs through the real window on Qt's offscreen\n"
      "platform, detects a frozen main thread and explains it.",
      "deadlock-lab"};
  App.footer(
      "Numbers are decimal whole numbers. Exit codes: 0 every pair ended; 3 a freeze was "
      "detected;\n"
      "2 bad usage; 1 an error (a thread that could not be created, output that could not be\n"
      "written); 130 / 143 interrupted by SIGINT / SIGTERM (the trials that finished are\n"
      "reported).");
  // The options below are bound to these fields by reference, so a field whose option is not given
  // keeps its default from TLabOptions, and capture_default_str shows that default in the help.
  TLabOptions O;
  // Starts empty so that a missing --kind can be noticed after the parse. It is not marked as
  // required in CLI11, because --draw goes without it.
  std::string Kind;
  std::string Order = "natural";
  App.add_option("--kind", Kind,
                 "Which button: plain (TThread), safe (TSafeSyncThread), or mixed (both in one "
                 "click, the safe pairs made first: --pairs of each)")
      ->transform(OneOf({"plain", "safe", "mixed"}));
  // It has to be transform, here and for the other numbers: check would test the text but drop the
  // validator's rewriting, and CLI11 would then convert the text as typed.
  App.add_option("--clicks", O.Clicks, "Clicks per trial")
      ->transform(DecimalIn(1, 1000000))
      ->capture_default_str();
  App.add_option("--interval", O.IntervalMs, "Milliseconds between clicks")
      ->transform(DecimalIn(0, 3600000))
      ->capture_default_str();
  App.add_option("--pairs", O.Pairs, "Thread pairs per click (the window starts 10)")
      ->transform(DecimalIn(1, 5000))
      ->capture_default_str();
  App.add_option("--trials", O.Trials, "Trials, each in a fresh process")
      ->transform(DecimalIn(1, 1000000))
      ->capture_default_str();
  App.add_option("--order", Order,
                 "natural; source-first: every source's request is queued before its own "
                 "target's (the plain and the mixed kinds then always freeze); or, for the mixed "
                 "kind, held-behind-safe: the plain targets' requests behind a safe one, the "
                 "plain sources' after the first pass has taken those (a freeze inside the safe "
                 "request's wait)")
      ->transform(OneOf({"natural", "source-first", "held-behind-safe"}))
      ->capture_default_str();
  App.add_option("--watchdog", O.WatchdogMs,
                 "Milliseconds the main thread may stay away from the loop in a wait that cannot "
                 "end before it counts as frozen")
      ->transform(DecimalIn(50, 3600000))
      ->capture_default_str();
  App.add_flag("--json", O.Json, "Print one JSON object for the run");
  App.add_option("--trace", O.TracePath,
                 "Write the trace of a trial (the first) to FILE, in the Chrome trace event "
                 "format that Perfetto and chrome://tracing open")
      ->type_name("FILE");
  App.add_option("--picture", O.Pictures,
                 "Draw the trace of the trial (the first) as a timeline into FILE, a .png or an "
                 ".svg (may be given more than once)")
      ->type_name("FILE")
      ->take_all();
  App.add_option("--span", O.Span,
                 "Which stretch the pictures show: last-click (the last click to the end, or to "
                 "the freeze), all, or FROM-TO in milliseconds")
      ->check(CLI::Validator(
          [](std::string& Value) -> std::string {
            // The parsed choice is thrown away. This only tests the text, which stays in Span as
            // typed and is parsed again by DrawPictures.
            TSpanChoice Choice;
            return ParseSpanChoice(Value, Choice)
                       ? ""
                       : "'" + Value + "' is not last-click, all or FROM-TO (milliseconds)";
          },
          "SPAN"))
      ->capture_default_str();
  App.add_option("--draw", O.DrawTrace,
                 "Draw the pictures of this trace file (from --trace) instead of running a trial; "
                 "only --picture and --span go with it")
      ->type_name("TRACE");
  // An empty group name keeps the option out of the help, while it still parses.
  App.add_flag("--trial-child", O.TrialChild, "(internal) run one trial for a parent lab")
      ->group("");

  try {
    // CallForHelp derives from ParseError, so its handler must come first, or --help would be
    // refused as bad usage.
    App.parse(Argc, Argv);
  } catch (const CLI::CallForHelp&) {
    return {std::nullopt, kExitAllEnded, App.help()};
  } catch (const CLI::ParseError& E) {
    return Refused(E.what());
  }
  // Asks whether the option was given, not whether its text is empty, so that an empty file name
  // is refused instead of being taken for a run without --draw.
  if (App.count("--draw") > 0) {
    if (O.DrawTrace.empty()) return Refused("--draw: the file name is empty");
    if (const std::string Idle = IdleWithDraw(App); !Idle.empty())
      return Refused("--draw does nothing with " + Idle +
                     ": it only draws the trace, as --picture and --span say");
    if (O.Pictures.empty()) return Refused("--draw needs at least one --picture FILE");
  } else if (Kind.empty()) {
    return Refused("--kind is required");
  }
  // The endings of all pictures are checked before CheckPath sees a path, so a bad second name is
  // refused before a file is made for the first.
  for (const std::string& P : O.Pictures)
    if (!PictureFormatKnown(P))
      return Refused("--picture: '" + P + "' does not end in .png or .svg");
  // An empty --trace name is passed to CheckPath as well; going by the text alone would take it
  // for no trace.
  if (App.count("--trace") > 0) {
    if (const std::optional<std::string> Problem = CheckPath(O.TracePath, "--trace"))
      return Refused(*Problem);
  }
  for (const std::string& P : O.Pictures)
    if (const std::optional<std::string> Problem = CheckPath(P, "--picture"))
      return Refused(*Problem);
  // OneOf let only the listed words through, so the last arm of each chain stands for the
  // remaining one. With --draw, Kind is still empty and lands on Mixed, so the field says nothing
  // about a drawing run.
  O.Kind = Kind == "plain" ? TPairKind::Plain : Kind == "safe" ? TPairKind::Safe : TPairKind::Mixed;
  O.Order = Order == "natural"        ? TArrivalOrder::Natural
            : Order == "source-first" ? TArrivalOrder::SourceFirst
                                      : TArrivalOrder::HeldBehindSafe;
  // The order needs a safe request to hold the plain ones behind. With plain pairs alone, the
  // click would wait for two requests per pair while the sources waited for a pass that the main
  // thread could not run, until the gate's deadline.
  if (O.Order == TArrivalOrder::HeldBehindSafe && O.Kind != TPairKind::Mixed)
    return Refused("--order held-behind-safe goes with --kind mixed");
  return {O, 0, ""};
}
