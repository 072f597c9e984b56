/*
 * Draws a trace as a timeline into one or more files. The overload that takes JSON reads it into a
 * TTimeline and hands over to the other, which checks the span, lays out one scene and writes it
 * to each path in turn, stopping at the first failure.
 */
#include "lab/Picture.h"

#include <QGuiApplication>
#include <optional>

#include "timeline/TimelineModel.h"
#include "timeline/TimelinePainter.h"
#include "timeline/TimelineScene.h"

namespace {
constexpr int kPictureWidth = 1500;

bool EndsWith(const std::string& Text, const std::string& End) {
  // The strict comparison refuses a bare ".png", and keeps the subtraction from wrapping. Case
  // counts: "a.PNG" does not match.
  return Text.size() > End.size() && Text.compare(Text.size() - End.size(), End.size(), End) == 0;
}
}  // namespace

bool PictureFormatKnown(const std::string& Path) {
  return EndsWith(Path, ".png") || EndsWith(Path, ".svg");
}

bool DrawPictures(const std::string& TraceJson, const std::vector<std::string>& Paths,
                  const std::string& Span, const std::string& Title, std::string& Error) {
  TTimeline Timeline;
  return ReadTimeline(TraceJson, Timeline, Error) &&
         DrawPictures(Timeline, Paths, Span, Title, Error);
}

bool DrawPictures(const TTimeline& Timeline, const std::vector<std::string>& Paths,
                  const std::string& Span, const std::string& Title, std::string& Error) {
  TSpanChoice Choice;
  if (!ParseSpanChoice(Span, Choice)) {
    Error = "'" + Span + "' is not a span";
    return false;
  }
  if (const std::optional<std::string> Misses = SpanMissesTrace(Timeline, Choice)) {
    Error = "--span: " + *Misses;
    return false;
  }
  // The fonts need an application object; after a trial that ended, the window's has gone.
  std::optional<QGuiApplication> Fonts;
  // QGuiApplication keeps references to these, so they must outlive it.
  static int Argc = 1;
  static char Name[] = "deadlock-lab";
  static char* Argv[] = {Name, nullptr};
  if (QCoreApplication::instance() == nullptr) Fonts.emplace(Argc, Argv);
  const QString Heading = QString::fromStdString(Title);
  const TTimelineScene Scene =
      LayOutTimeline(Timeline, ChooseSpan(Timeline, Choice), kPictureWidth, Heading);
  // Files written before a failure stay in place.
  for (const std::string& Path : Paths)
    if (!WriteTimelinePicture(Path, Scene, Heading, Error)) return false;
  return true;
}
