// Pixels: a window's picture checked against the layout it should show.
//
// Pure functions of an image, callable from any thread.
#pragma once

#include <QImage>
#include <string>
#include <vector>

namespace e2e {

struct TRect {
  int Left, Top, Width, Height;
  int CentreX() const { return Left + Width / 2; }
  int CentreY() const { return Top + Height / 2; }
};

struct TButtonLook {
  std::string Caption;  // for messages; the check only sees that some caption is drawn
  TRect Rect;
};

// A window of flat background holding push buttons and nothing else.
struct TLayout {
  int Width, Height;  // the client area
  std::vector<TButtonLook> Buttons;
};

// What is wrong with the screenshot against the layout; empty if nothing is. The window's
// background is flat, and each button is an outline one pixel wide exactly on its rectangle (the
// corners are rounded, so they are left out), with flat background right outside it and its
// caption inside it. Nothing else is drawn.
std::string LayoutMismatch(const QImage& Shot, const TLayout& Layout);

}  // namespace e2e
