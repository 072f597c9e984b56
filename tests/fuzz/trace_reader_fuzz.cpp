// Feeds arbitrary bytes to the trace reader that --draw and the explanation window use, and lays
// out what it reads as the pictures and the window do (the whole trace, the last click, a
// stretch in its middle; narrow and zoomed far in). The reader must refuse what it cannot read
// with one line, and neither it nor the layout may crash, hang or grow without bound. The same
// bytes go to what safesync-explain takes for its words: the facts of a trace it read, and those
// of a diagnosis (the bytes read as one).
#include <QGuiApplication>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "explain/ExplanationSource.h"
#include "timeline/TimelineModel.h"
#include "timeline/TimelineScene.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  static int Argc = 1;
  static char Name[] = "trace_reader_fuzz";
  static char* Argv[] = {Name, nullptr};
  static QGuiApplication* Fonts = new QGuiApplication(Argc, Argv);  // the layout's fonts
  (void)Fonts;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
  const std::string Text(reinterpret_cast<const char*>(Data), Size);
  TFreezeFacts Facts;
  std::string Program, DiagnosisText;
  (void)FactsFromDiagnosis(Text, Facts, Program, DiagnosisText);
  TTimeline Timeline;
  std::string Error;
  if (!ReadTimeline(Text, Timeline, Error)) {
    if (Error.empty() || Error.find('\n') != std::string::npos) __builtin_trap();  // one line
    return 0;
  }
  Facts = FactsFromTrace(Timeline);
  if (Facts.Stuck && !Facts.Frozen && !Timeline.FrozenAt) __builtin_trap();  // waits of no freeze
  const double EndMs = Timeline.End / 1000.0;
  for (const TSpanChoice& Choice :
       {TSpanChoice{TSpanChoice::TKind::All, 0, 0},
        TSpanChoice{TSpanChoice::TKind::LastClick, 0, 0},
        TSpanChoice{TSpanChoice::TKind::Between, EndMs / 3, EndMs / 2}}) {
    if (SpanMissesTrace(Timeline, Choice)) continue;
    const TTimelineSpan Span = ChooseSpan(Timeline, Choice);
    if (!(Span.From <= Span.To)) __builtin_trap();
    for (const int Width : {600, 96000}) (void)LayOutTimeline(Timeline, Span, Width, "fuzz");
  }
  return 0;
}
