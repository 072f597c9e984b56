/*
 * Compares a screenshot with the expected layout by gray levels and returns the first difference
 * as text, or an empty string if there is none. It checks the size, then each button's outline and
 * caption, then that the rest is plain background.
 */
#include "Pixels.h"

#include <cstdlib>

namespace e2e {

std::string LayoutMismatch(const QImage& Shot, const TLayout& Layout) {
  if (Shot.isNull()) return "the screenshot cannot be read";
  if (Shot.width() != Layout.Width || Shot.height() != Layout.Height) {
    return "the screenshot is " + std::to_string(Shot.width()) + "x" +
           std::to_string(Shot.height()) + ", not the client area";
  }
  // The sample point, (635, 333) in a 643x341 window, must lie outside the buttons, because every
  // later test is relative to it. With a background of 240, 236 to 244 passes as background and
  // 200 or less as outline; values between are neither.
  const int Background = qGray(Shot.pixel(Layout.Width - 8, Layout.Height - 8));
  auto Gray = [&](int X, int Y) { return qGray(Shot.pixel(X, Y)); };
  auto IsBackground = [&](int X, int Y) { return std::abs(Gray(X, Y) - Background) <= 4; };
  auto IsOutline = [&](int X, int Y) { return Background - Gray(X, Y) >= 40; };

  for (const TButtonLook& B : Layout.Buttons) {
    const TRect& R = B.Rect;
    const int Right = R.Left + R.Width - 1, Bottom = R.Top + R.Height - 1;
    const std::string Button = std::string("button \"") + B.Caption + "\": ";
    // Where along the row (or column) through the button's middle an outline actually is, to say
    // how far off the drawn edge is.
    auto Actual = [&](bool Vertical, int Expected) {
      // Searches outwards from the expected position, so the first hit is the nearest; at equal
      // distance the smaller coordinate wins.
      for (int D = 1; D <= 12; ++D) {
        for (int P : {Expected - D, Expected + D}) {
          const bool Hit = Vertical ? P >= 0 && P < Layout.Width && IsOutline(P, R.CentreY())
                                    : P >= 0 && P < Layout.Height && IsOutline(R.Left + 6, P);
          if (Hit) return " (the nearest edge is at " + std::to_string(P) + ")";
        }
      }
      return std::string(" (no edge nearby)");
    };
    // Requiring background just outside the outline pins the edge to the exact pixel, so a button
    // needs a free pixel around it inside the image. Three pixels at each corner are left out: top
    // 24 and height 25 give bottom 48 and rows 27 to 45.
    for (int Y = R.Top + 3; Y <= Bottom - 3; ++Y) {
      if (!IsOutline(R.Left, Y) || !IsBackground(R.Left - 1, Y)) {
        return Button + "no left edge at x=" + std::to_string(R.Left) + Actual(true, R.Left);
      }
      if (!IsOutline(Right, Y) || !IsBackground(Right + 1, Y)) {
        return Button + "no right edge at x=" + std::to_string(Right) + Actual(true, Right);
      }
    }
    for (int X = R.Left + 3; X <= Right - 3; ++X) {
      if (!IsOutline(X, R.Top) || !IsBackground(X, R.Top - 1)) {
        return Button + "no top edge at y=" + std::to_string(R.Top) + Actual(false, R.Top);
      }
      if (!IsOutline(X, Bottom) || !IsBackground(X, Bottom + 1)) {
        return Button + "no bottom edge at y=" + std::to_string(Bottom) + Actual(false, Bottom);
      }
    }
    int Dark = 0;  // the caption
    for (int Y = R.Top + 2; Y <= Bottom - 2; ++Y) {
      for (int X = R.Left + 2; X <= Right - 2; ++X) Dark += Gray(X, Y) < 128;
    }
    // This shows that enough dark pixels are there, not what the caption says.
    if (Dark < 20) return Button + "no caption drawn";
  }
  for (int Y = 0; Y < Layout.Height; ++Y) {
    for (int X = 0; X < Layout.Width; ++X) {
      bool OnButton = false;
      for (const TButtonLook& B : Layout.Buttons) {
        const TRect& R = B.Rect;
        OnButton |= X >= R.Left && X < R.Left + R.Width && Y >= R.Top && Y < R.Top + R.Height;
      }
      if (!OnButton && !IsBackground(X, Y)) {
        return "something is drawn outside the buttons at " + std::to_string(X) + "," +
               std::to_string(Y);
      }
    }
  }
  return {};
}

}  // namespace e2e
