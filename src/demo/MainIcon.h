// The program's icon: two threads, each holding what the other waits for. Drawn, not loaded, so
// the program reads no files. Main thread, once a Qt application object exists.
#pragma once

#include <QIcon>
#include <QImage>

// The icon drawn at one size (square, transparent background).
QImage DrawMainIcon(int Size);

// The icon at the usual sizes.
QIcon MAINICON();
