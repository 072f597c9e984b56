/*
 * Draws a laid-out scene in three passes, boxes, then lines with their arrow heads, then texts, so
 * that labels lie over everything else. A picture file takes the same path: the scene is painted
 * into a buffer in memory, and only the finished bytes go to the file. Nothing is kept between
 * calls.
 */
#include "timeline/TimelinePainter.h"

#include <QBuffer>
#include <QImage>
#include <QPainterPath>
#include <QSvgGenerator>
#include <cmath>

#include "watch/TracePath.h"

namespace {

// Fills a triangle with its tip at L.To. Screen y grows downwards, so dy is negated for the angle
// and the sines are negated to come back. For a line of width 1 from (0, 0) to (100, 0), Size is 7
// and the back corners are near (93.7, 3) and (93.7, -3).
void Arrow(QPainter& P, const TSceneLine& L) {
  const QLineF Line(L.From, L.To);
  if (Line.length() < 1) return;
  const double Angle = std::atan2(-Line.dy(), Line.dx());
  const double Size = 6 + L.Width;
  const QPointF A =
      L.To - QPointF(std::cos(Angle + M_PI / 7) * Size, -std::sin(Angle + M_PI / 7) * Size);
  const QPointF B =
      L.To - QPointF(std::cos(Angle - M_PI / 7) * Size, -std::sin(Angle - M_PI / 7) * Size);
  QPainterPath Head;
  Head.moveTo(L.To);
  Head.lineTo(A);
  Head.lineTo(B);
  Head.closeSubpath();
  P.fillPath(Head, L.Colour);
}

// The null test comes first because a null rectangle intersects nothing.
bool Meets(const QRectF& Clip, const QRectF& R) { return Clip.isNull() || Clip.intersects(R); }

}  // namespace

void PaintTimeline(QPainter& P, const TTimelineScene& S, const QRectF& Clip) {
  P.setRenderHint(QPainter::Antialiasing, false);
  for (const TSceneBox& B : S.Boxes) {
    if (!Meets(Clip, B.Rect)) continue;
    P.fillRect(B.Rect, B.Fill);
    if (B.Hatched) P.fillRect(B.Rect, QBrush(QColor(255, 255, 255, 90), Qt::BDiagPattern));
    if (B.Outline.alpha() != 0) {
      P.setPen(QPen(B.Outline, B.Hatched ? 1.5 : 1));
      P.setBrush(Qt::NoBrush);
      P.drawRect(B.Rect);
    }
  }
  P.setRenderHint(QPainter::Antialiasing, true);
  for (const TSceneLine& L : S.Lines) {
    // A level or upright line has a rectangle without area, which would meet no clip; the margin
    // gives it one and also covers the arrow head. Normalizing handles lines that run left or up.
    if (!Meets(Clip, QRectF(L.From, L.To).normalized().adjusted(-8, -8, 8, 8))) continue;
    QPen Pen(L.Colour, L.Width);
    if (L.Dashed) Pen.setStyle(Qt::DashLine);
    P.setPen(Pen);
    P.drawLine(L.From, L.To);
    if (L.Arrow) Arrow(P, L);
  }
  QFont Bold = S.Font;
  Bold.setBold(true);
  for (const TSceneText& T : S.Texts) {
    if (!Meets(Clip, T.Rect)) continue;
    P.setFont(T.Bold ? Bold : S.Font);
    P.setPen(T.Colour);
    P.drawText(
        T.Rect,
        (T.Centred ? Qt::AlignCenter : Qt::AlignLeft | Qt::AlignVCenter) | Qt::TextSingleLine,
        T.Text);
  }
}

namespace {

// The picture as the bytes of its file: an SVG or a PNG.
QByteArray Encoded(const TTimelineScene& Scene, const QString& Title, bool Svg) {
  // An empty result means failure to the caller.
  QBuffer Bytes;
  Bytes.open(QIODevice::WriteOnly);
  if (Svg) {
    QSvgGenerator Generator;
    Generator.setOutputDevice(&Bytes);
    Generator.setSize(Scene.Size);
    Generator.setViewBox(QRect(QPoint(0, 0), Scene.Size));
    Generator.setTitle(Title);
    QPainter P;
    if (!P.begin(&Generator)) return {};
    PaintTimeline(P, Scene);
    // Ending the painter completes the SVG in the buffer, so it must come before the bytes are
    // read.
    P.end();
  } else {
    QImage Image(Scene.Size, QImage::Format_RGB32);
    if (Image.isNull()) return {};  // no memory for it
    Image.fill(Qt::white);
    {
      // The inner scope ends the painter before the image is saved.
      QPainter P(&Image);
      PaintTimeline(P, Scene);
    }
    if (!Image.save(&Bytes, "PNG")) return {};
  }
  return Bytes.data();
}

}  // namespace

bool WriteTimelinePicture(const std::string& Path, const TTimelineScene& Scene,
                          const QString& Title, std::string& Error) {
  const QString File = QString::fromStdString(Path);
  const bool Svg = File.endsWith(QLatin1String(".svg"), Qt::CaseInsensitive);
  if (!Svg && !File.endsWith(QLatin1String(".png"), Qt::CaseInsensitive)) {
    Error = "a picture is written as .png or .svg, not " + Path;
    return false;
  }
  const QByteArray Bytes = Encoded(Scene, Title, Svg);
  if (Bytes.isEmpty()) {
    Error = "cannot draw the picture for " + Path + " (no memory for it?)";
    return false;
  }
  std::string Why;
  if (!WriteFileWhole(
          Path, std::string_view(Bytes.constData(), static_cast<std::size_t>(Bytes.size())), Why)) {
    Error = "cannot write the picture to " + Path + ": " + Why;
    return false;
  }
  return true;
}
