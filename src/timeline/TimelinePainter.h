// Drawing a TTimelineScene: on any QPainter (a widget's, an image's), or into a file.
//
// PaintTimeline draws what meets Clip (all of it for a null rectangle). WriteTimelinePicture
// writes a PNG or an SVG, by the file's extension, whole or not at all (WriteFileWhole in
// watch/TracePath.h: a write that fails leaves the file as it was), and is false with Error set
// when it cannot (an unknown extension, a file it cannot write, with the system's reason). Any
// thread, with a QGuiApplication.
#pragma once

#include <QPainter>
#include <QRectF>
#include <string>

#include "timeline/TimelineScene.h"

void PaintTimeline(QPainter& Painter, const TTimelineScene& Scene, const QRectF& Clip = {});

bool WriteTimelinePicture(const std::string& Path, const TTimelineScene& Scene,
                          const QString& Title, std::string& Error);
