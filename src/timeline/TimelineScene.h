// TTimelineScene: a stretch of a trace laid out as a picture, as plain shapes and texts in pixels,
// for TimelinePainter to draw on a widget, into a PNG or into an SVG. One layout for all three,
// so the window and the files show the same thing.
//
// What it shows: a title and what the stretch holds; a row of clicks; the main thread's nested
// slices (each pass with its batch as numbered cells, the requests it runs, WaitFor and its wait
// slices), then the workers, one track each (Execute, each Synchronize, the wait at the gate);
// arrows from each worker's queueing to the run of its request (dashed to the pass that took a
// held one); the held request the stuck WaitFor needs and that WaitFor in colours of their own;
// the freeze as a red line; a time scale in milliseconds from the trace's first record, with long
// empty stretches cut out and marked with their length; a legend.
//
// Readable at any length: a label is drawn only where it fits whole (or elided, keeping most of
// it) inside its own shape, track names never share a row, tick labels keep their distance; with
// more workers than kMaxWorkerTracks in the stretch, they are drawn as counts: for each kind of
// slice, how many workers are in it, column by column, with the peak written.
//
// Any thread may lay out a scene (it needs a QGuiApplication for the fonts); the scene is a
// value.
#pragma once

#include <QColor>
#include <QFont>
#include <QPointF>
#include <QRectF>
#include <QSize>
#include <QString>
#include <vector>

#include "timeline/TimelineModel.h"

inline constexpr std::size_t kMaxWorkerTracks = 40;

struct TSceneBox {
  QRectF Rect;
  QColor Fill;
  QColor Outline;  // transparent: none
  bool Hatched = false;
};

struct TSceneLine {
  QPointF From, To;
  QColor Colour;
  double Width = 1;
  bool Dashed = false;
  bool Arrow = false;  // an arrow head at To
};

struct TSceneText {
  QRectF Rect;  // the text sits centred (or left-aligned) in it and never leaves it
  QString Text;
  QColor Colour;
  bool Bold = false;
  bool Centred = true;
};

struct TTimelineScene {
  QSize Size;
  QFont Font;                     // every text; bold ones in its bold variant
  std::vector<TSceneBox> Boxes;   // in drawing order
  std::vector<TSceneLine> Lines;  // over the boxes
  std::vector<TSceneText> Texts;  // over everything
};

// Lays out Span of Timeline Width pixels wide (at least 600); Title heads it.
TTimelineScene LayOutTimeline(const TTimeline& Timeline, const TTimelineSpan& Span, int Width,
                              const QString& Title);
