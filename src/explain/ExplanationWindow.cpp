/*
 * Turns what was read of a freeze into sentences and a window, and runs that window until it is
 * closed. The facts become a few strings first, and these serve twice: as labels above the
 * timeline and as lines on standard output, printed only after the timeline has been painted for
 * the first time. The timeline view owns its trace and lays the scene out anew at each change of
 * span, width or zoom, so painting only draws what is ready. The button handlers hold references
 * to locals of the function that runs the loop, so they are valid only while that loop runs.
 */
#include "explain/ExplanationWindow.h"

#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPaintEvent>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QStandardPaths>
#include <QTimer>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <vector>

#include "platform/forms/QtStartUpMessages.h"
#include "timeline/TimelineModel.h"
#include "timeline/TimelinePainter.h"
#include "timeline/TimelineScene.h"
#include "watch/TracePath.h"

namespace {

// --- what the window says ---------------------------------------------------------------------

struct TWords {
  QString Title;      // the window's caption
  QString WhatFroze;  // one sentence
  // Empty, like TheHeld, when there is no freeze or no known endless wait; an empty sentence is
  // neither shown nor printed.
  QString TheWait;    // the wait that can never end
  QString TheHeld;    // the held request it needs
};

QString Quoted(const std::string& Name) {
  return QStringLiteral("“%1”").arg(QString::fromStdString(Name));
}

// The leading space belongs to the note, so a sentence without a process number gets no double
// space.
QString ProcessNote(long Process) {
  return Process > 0 ? QStringLiteral(" (process %1)").arg(Process) : QString();
}

// F.Stuck must be set: it is read here without a test, and WordsFor returns before this call when
// it is not. Without a Runner the sentence names no request, position or pass.
QString TheWaitIn(const TFreezeFacts& F) {
  if (!F.Runner)
    return QStringLiteral(
               "The wait that can never end: the main thread, inside a method it runs for another "
               "thread, calls WaitFor: it waits for thread %1 to end.")
        .arg(Quoted(F.Stuck->Awaited));
  return QStringLiteral(
             "The wait that can never end: the main thread is running the Synchronize request of "
             "thread %1 (position %2 of pass %3), and inside it calls WaitFor: it waits for thread "
             "%4 to end.")
      .arg(Quoted(*F.Runner))
      .arg(F.RunnerPosition)
      .arg(F.RunnerPass)
      .arg(Quoted(F.Stuck->Awaited));
}

// Two different deadlocks. With Held, the awaited thread's request sits in the batch behind the
// running one, for example held at position 3 while position 2 runs. Otherwise the running request
// is the awaited thread's own, and S.Position is where that one runs.
QString TheHeldIn(const TTimelineStuckWait& S) {
  if (S.Held)
    return QStringLiteral(
               "The request it needs: thread %1 is itself stopped in Synchronize, and its request "
               "is held at position %2 of the batch of pass %3, behind the request running at "
               "position %4. The pass runs that request only after the wait ends, and the wait "
               "ends only after that request has run: neither can ever go on.")
        .arg(Quoted(S.Awaited))
        .arg(S.Position)
        .arg(S.Pass)
        .arg(S.RunningPosition);
  return QStringLiteral(
             "The request it needs: thread %1's own request is the one running at position %2 "
             "of pass %3, further down the main thread's stack. That thread ends only once its "
             "method returns, and the method returns only once this wait has ended.")
      .arg(Quoted(S.Awaited))
      .arg(S.Position)
      .arg(S.Pass);
}

TWords WordsFor(const TExplanation& E) {
  TWords W;
  const QString Program =
      QString::fromStdString(E.Program.empty() ? std::string("the program") : E.Program);
  const TFreezeFacts& F = E.Facts;
  if (!F.Frozen) {
    W.Title = QStringLiteral("A trace of %1").arg(Program);
    W.WhatFroze = QStringLiteral(
                      "This trace of %1%2 ends without a freeze: its main thread was never found "
                      "in a wait that could not end.")
                      .arg(Program, ProcessNote(E.Process));
    return W;
  }
  W.Title = QStringLiteral("Why %1 froze").arg(Program);
  // The two strings go into one arg call, which fills %1 and %2 together, so a percent sign in the
  // program's name is not taken for a marker. The time gets one decimal: 12340 ms reads 12.3 s.
  W.WhatFroze = QStringLiteral(
                    "The %1 window%2 has frozen for good: its main thread has not come back to "
                    "draw or to answer a click for %3 s, and it never will.")
                    .arg(Program, ProcessNote(E.Process))
                    .arg(static_cast<double>(F.AwayFromLoopMs) / 1000.0, 0, 'f', 1);
  // A freeze whose endless wait is not known still gets its title and first sentence.
  if (!F.Stuck) return W;
  W.TheWait = TheWaitIn(F);
  W.TheHeld = TheHeldIn(*F.Stuck);
  return W;
}

// --- the timeline, zoomable -------------------------------------------------------------------

class TTimelineView : public QWidget {
 public:
  // Nothing is laid out yet: the scene stays empty until SetSpan, which also chooses the span that
  // every later layout uses.
  TTimelineView(TTimeline Timeline, std::function<void()> FirstPaint)
      : FTimeline(std::move(Timeline)), FFirstPaint(std::move(FirstPaint)) {}

  void SetSpan(const TSpanChoice& Choice) {
    FSpan = ChooseSpan(FTimeline, Choice);
    Relayout();
  }
  void SetBaseWidth(int Width) {
    // The width at zoom 1, never below 600 pixels; a narrower window scrolls instead.
    FBaseWidth = std::max(600, Width);
    Relayout();
  }
  void Zoom(double Factor) {
    // Zoom 1 is the fitted width, so zooming out stops there. From 1, two steps of 1.5 give 2.25,
    // and at 64 further steps in change nothing.
    FZoom = std::clamp(FZoom * Factor, 1.0, 64.0);
    Relayout();
  }
  void Fit() {
    FZoom = 1;
    Relayout();
  }
  bool Painted() const { return FPainted; }
  const TTimelineScene& Scene() const { return FScene; }

 protected:
  void paintEvent(QPaintEvent* Event) override {
    QPainter P(this);
    PaintTimeline(P, FScene, Event->rect());
    if (!FPainted) {
      FPainted = true;
      // Put off to a later turn of the loop, so the callback runs after this paint has returned.
      // FPainted is set first, which keeps it to one call; with this as context, the call is
      // dropped if the view is destroyed before it.
      if (FFirstPaint) QTimer::singleShot(0, this, FFirstPaint);
    }
  }
  void wheelEvent(QWheelEvent* Event) override {
    // Without Ctrl the event goes to the base class, which leaves it for the scroll area to scroll
    // with.
    if (!(Event->modifiers() & Qt::ControlModifier)) return QWidget::wheelEvent(Event);
    // 0.8 is 1 / 1.25, so a step up and a step down cancel out, unless a limit was met.
    Zoom(Event->angleDelta().y() > 0 ? 1.25 : 0.8);
    Event->accept();
  }

 private:
  void Relayout() {
    // Only the width follows the zoom: a base of 1140 at zoom 1.5 is laid out 1710 pixels wide.
    // The height is whatever the layout gives.
    FScene = LayOutTimeline(FTimeline, FSpan, static_cast<int>(FBaseWidth * FZoom),
                            QStringLiteral("The last moments before the freeze"));
    // The scroll area takes its ranges from this size. The update after it is needed too, since a
    // new span can give another picture of the same size.
    setFixedSize(FScene.Size);
    update();
  }

  TTimeline FTimeline;
  std::function<void()> FFirstPaint;
  TTimelineSpan FSpan;
  TTimelineScene FScene;
  int FBaseWidth = 1100;
  double FZoom = 1;
  bool FPainted = false;
};

// --- the files --------------------------------------------------------------------------------

void SaveAs(QWidget* Parent, const QString& What, const QString& Name, const std::string& Bytes) {
  const QString Home = QStandardPaths::writableLocation(QStandardPaths::HomeLocation);
  const QString Path = QFileDialog::getSaveFileName(Parent, QStringLiteral("Save the %1").arg(What),
                                                    Home + "/" + Name);
  // An empty path means the person cancelled the dialog, which is no error.
  if (Path.isEmpty()) return;
  // Written whole, as the programs write their traces and pictures: a save that fails leaves
  // the file that was there as it was.
  std::string Why;
  if (!WriteFileWhole(Path.toStdString(), Bytes, Why)) {
    QMessageBox::warning(Parent, QStringLiteral("safesync-explain"),
                         QStringLiteral("Cannot save the %1 to %2: %3")
                             .arg(What, Path, QString::fromStdString(Why)));
  }
}

QLabel* Paragraph(const QString& Text, bool Headline = false) {
  auto* Label = new QLabel(Text);
  Label->setWordWrap(true);
  Label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  if (Headline) {
    QFont F = Label->font();
    F.setBold(true);
    F.setPointSizeF(F.pointSizeF() * 1.2);
    Label->setFont(F);
  }
  return Label;
}

void SayShown(const TWords& W) {
  std::printf("explanation window shown\n");
  for (const QString* Line : {&W.WhatFroze, &W.TheWait, &W.TheHeld})
    if (!Line->isEmpty()) std::printf("%s\n", qPrintable(*Line));
  // Standard output is fully buffered when it is a pipe; without the flush, a reader would get
  // these lines only once the viewer ends, and none if it is killed.
  std::fflush(stdout);
}

// When no display can be opened, the program's one line, with exit status 1.
[[noreturn]] void EndForNoDisplay() {
  // Either may be unset, and a null pointer must not reach %s, so it is printed as empty.
  const char* Display = std::getenv("DISPLAY");
  const char* Wayland = std::getenv("WAYLAND_DISPLAY");
  std::fprintf(stderr,
               "safesync-explain: cannot open a display for the window (DISPLAY=%s, "
               "WAYLAND_DISPLAY=%s)\n",
               Display != nullptr ? Display : "", Wayland != nullptr ? Wayland : "");
  std::fflush(stderr);
  ::_exit(1);
}

}  // namespace

int RunExplanationWindow(int Argc, char** Argv, TExplanation E) {
  // Held in an optional so that its life can end before the function does: it must exist before
  // QApplication is made, as that is where a missing display shows, and reset ends it straight
  // after.
  std::optional<safesync::forms_internal::TQtStartUpMessages> OneLine(std::in_place,
                                                                      &EndForNoDisplay);
  QApplication App(Argc, Argv);
  OneLine.reset();
  const TWords Words = WordsFor(E);

  // Declared after App, so it is destroyed before it, as Qt requires of widgets. It owns all that
  // its layouts hold.
  QWidget Window;
  Window.setWindowTitle(Words.Title);
  auto* Layout = new QVBoxLayout(&Window);
  Layout->addWidget(Paragraph(Words.WhatFroze, true));
  for (const QString* Line : {&Words.TheWait, &Words.TheHeld})
    if (!Line->isEmpty()) Layout->addWidget(Paragraph(*Line));

  // The files it saves are named after the process the trace is of ("deadlock-demo-trace.json").
  const QString Stem =
      QString::fromStdString(E.Timeline.Process.empty() ? "safesync" : E.Timeline.Process);
  // The move empties E.Timeline, so Stem had to be taken from it first. Words is captured by
  // reference and outlives the view's use of it.
  auto* View = new TTimelineView(std::move(E.Timeline), [&Words] { SayShown(Words); });
  auto* Scroll = new QScrollArea;
  // The scroll area now owns the view and, not being told to resize it, keeps the fixed size the
  // view sets itself.
  Scroll->setWidget(View);
  Scroll->setBackgroundRole(QPalette::Base);
  auto* Zoom = new QHBoxLayout;
  auto* ZoomIn = new QPushButton(QStringLiteral("Zoom in"));
  auto* ZoomOut = new QPushButton(QStringLiteral("Zoom out"));
  auto* Fit = new QPushButton(QStringLiteral("Fit"));
  auto* Whole = new QCheckBox(QStringLiteral("The whole trace"));
  for (QWidget* W : {static_cast<QWidget*>(ZoomIn), static_cast<QWidget*>(ZoomOut),
                     static_cast<QWidget*>(Fit), static_cast<QWidget*>(Whole)})
    Zoom->addWidget(W);
  Zoom->addStretch();
  Zoom->addWidget(new QLabel(QStringLiteral("Ctrl + wheel zooms too")));
  Layout->addLayout(Zoom);
  Layout->addWidget(Scroll, 1);
  QObject::connect(ZoomIn, &QPushButton::clicked, View, [View] { View->Zoom(1.5); });
  QObject::connect(ZoomOut, &QPushButton::clicked, View, [View] { View->Zoom(1 / 1.5); });
  QObject::connect(Fit, &QPushButton::clicked, View, [View] { View->Fit(); });
  QObject::connect(Whole, &QCheckBox::toggled, View, [View](bool On) {
    // Changes the span only; the zoom stays as it was.
    View->SetSpan({On ? TSpanChoice::TKind::All : TSpanChoice::TKind::LastClick, 0, 0});
  });

  auto* Buttons = new QHBoxLayout;
  auto* SaveTrace = new QPushButton(QStringLiteral("Save the trace..."));
  auto* SaveDiagnosis = new QPushButton(QStringLiteral("Save the diagnosis..."));
  Buttons->addWidget(SaveTrace);
  Buttons->addWidget(SaveDiagnosis);
  SaveDiagnosis->setEnabled(!E.DiagnosisText.empty());
  Buttons->addStretch();
  Layout->addLayout(Buttons);
  QObject::connect(SaveTrace, &QPushButton::clicked, &Window, [&] {
    SaveAs(&Window, QStringLiteral("trace"), Stem + QStringLiteral("-trace.json"), E.TraceBytes);
  });
  QObject::connect(SaveDiagnosis, &QPushButton::clicked, &Window, [&] {
    SaveAs(&Window, QStringLiteral("diagnosis"), Stem + QStringLiteral("-diagnosis.txt"),
           E.DiagnosisText);
  });
  // Only the frozen program that started this viewer can be ended from it.
  if (const pid_t Frozen = E.FrozenParent; Frozen > 0) {
    auto* End = new QPushButton(QStringLiteral("&End the frozen program"));
    Buttons->addWidget(End);
    // A process whose parent dies is given another one, so comparing getppid with the number kept
    // from the start avoids signalling a stranger that has since received that number.
    QObject::connect(End, &QPushButton::clicked, &App, [Frozen] {
      // The parent may already be gone (and this process with it, soon): then there is nothing
      // left to end.
      if (::getppid() == Frozen) ::kill(Frozen, SIGKILL);
      QApplication::quit();
    });
  }

  // As large as fits, up to 1200 by 800.
  const QRect Screen = QGuiApplication::primaryScreen() != nullptr
                           ? QGuiApplication::primaryScreen()->availableGeometry()
                           : QRect(0, 0, 1200, 800);
  // Nine tenths of the free screen, in whole pixels: 1366 by 768 gives 1200 by 691.
  const QSize Size(std::min(1200, Screen.width() * 9 / 10),
                   std::min(800, Screen.height() * 9 / 10));
  Window.resize(Size);
  View->SetSpan({});
  // Narrower than the window by 60 pixels: a window of 1200 gives a base of 1140. Both calls come
  // before show, so the first paint already has its final scene.
  View->SetBaseWidth(Size.width() - 60);
  Window.show();
  return App.exec();
}
