// Drawing a TTimelineScene: on any QPainter (a widget's, an image's), or into a file.
//
// PaintTimeline draws what meets Clip (all of it for a null rectangle). WriteTimelinePicture
// writes a PNG or an SVG, by the file's extension, and is false with Error set when it cannot
// (an unknown extension, a file it cannot write). Any thread, with a QGuiApplication.
#pragma once

#include <QPainter>
#include <QRectF>
#include <string>

#include "timeline/TimelineScene.h"

void PaintTimeline(QPainter& Painter, const TTimelineScene& Scene, const QRectF& Clip = {});

bool WriteTimelinePicture(const std::string& Path, const TTimelineScene& Scene,
                          const QString& Title, std::string& Error);
