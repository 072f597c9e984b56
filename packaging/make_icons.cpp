// make_icons: draws the program's icon, the same DrawMainIcon the window uses, into an icon theme's
// layout for the desktop install.
//
//   make_icons DIR SIZE...    writes DIR/<SIZE>x<SIZE>/apps/deadlock-demo.png for each SIZE
//
// Run at build time, on Qt's offscreen platform: it needs no display.
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <cstdio>
#include <string>
#include <vector>

#include "demo/MainIcon.h"

int main(int Argc, char** Argv) {
  if (Argc < 3) {
    std::fprintf(stderr, "usage: make_icons DIR SIZE...\n");
    return 2;
  }
  const QString Dir = QString::fromLocal8Bit(Argv[1]);
  std::vector<int> Sizes;
  for (int I = 2; I < Argc; ++I) {
    const int Size = std::stoi(Argv[I]);
    if (Size <= 0) {
      std::fprintf(stderr, "make_icons: bad size %s\n", Argv[I]);
      return 2;
    }
    Sizes.push_back(Size);
  }

  QGuiApplication App(Argc, Argv);  // painting wants Qt's GUI state, even into an image
  for (int Size : Sizes) {
    const QString Name = QString::number(Size) + "x" + QString::number(Size);
    const QString Path = Dir + "/" + Name + "/apps/deadlock-demo.png";
    if (!QDir().mkpath(Dir + "/" + Name + "/apps") || !DrawMainIcon(Size).save(Path, "PNG")) {
      std::fprintf(stderr, "make_icons: cannot write %s\n", qPrintable(Path));
      return 1;
    }
  }
  return 0;
}
