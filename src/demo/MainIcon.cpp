#include "demo/MainIcon.h"

#include <QPainter>
#include <QPainterPath>

namespace {

// One half of the cycle: an arc with an arrow head, in one colour.
void DrawArrow(QPainter& Painter, const QRectF& Box, int StartDegrees, QColor Colour) {
  const qreal Width = Box.width() * 0.12;
  QPen Pen(Colour, Width, Qt::SolidLine, Qt::FlatCap);
  Painter.setPen(Pen);
  constexpr int kSpan = 140;
  Painter.drawArc(Box, StartDegrees * 16, kSpan * 16);

  // The head sits at the end of the arc and points along it (counter-clockwise).
  const qreal End = qDegreesToRadians(qreal(StartDegrees + kSpan));
  const QPointF Centre = Box.center();
  const qreal R = Box.width() / 2;
  const QPointF Tip = Centre + QPointF(R * std::cos(End), -R * std::sin(End));
  const QPointF Along(-std::sin(End), -std::cos(End));  // direction of travel
  const QPointF Across(std::cos(End), -std::sin(End));
  const qreal Head = Width * 1.6;
  QPainterPath Path;
  Path.moveTo(Tip + Along * Head);
  Path.lineTo(Tip + Across * Head);
  Path.lineTo(Tip - Across * Head);
  Path.closeSubpath();
  Painter.setPen(Qt::NoPen);
  Painter.setBrush(Colour);
  Painter.drawPath(Path);
}

}  // namespace

QImage DrawMainIcon(int Size) {
  QImage Image(Size, Size, QImage::Format_ARGB32_Premultiplied);
  Image.fill(Qt::transparent);
  QPainter Painter(&Image);
  Painter.setRenderHint(QPainter::Antialiasing);
  Painter.scale(Size / 64.0, Size / 64.0);

  Painter.setPen(Qt::NoPen);
  Painter.setBrush(QColor(0x26, 0x32, 0x38));
  Painter.drawRoundedRect(QRectF(2, 2, 60, 60), 12, 12);

  const QRectF Ring(14, 14, 36, 36);
  DrawArrow(Painter, Ring, 20, QColor(0xef, 0x53, 0x50));
  DrawArrow(Painter, Ring, 200, QColor(0xff, 0xca, 0x28));

  // The lock in the middle, held by neither.
  Painter.setBrush(QColor(0xec, 0xef, 0xf1));
  Painter.drawRoundedRect(QRectF(26, 31, 12, 10), 2, 2);
  Painter.setBrush(Qt::NoBrush);
  Painter.setPen(QPen(QColor(0xec, 0xef, 0xf1), 2.2));
  Painter.drawArc(QRectF(28, 24, 8, 12), 0, 180 * 16);
  return Image;
}

QIcon MAINICON() {
  QIcon Icon;
  for (int Size : {16, 22, 24, 32, 48, 64, 128, 256})
    Icon.addPixmap(QPixmap::fromImage(DrawMainIcon(Size)));
  return Icon;
}
