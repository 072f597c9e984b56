/*
 * Shows a person why the parent process froze, from the trace and the diagnosis it left on disk.
 * RunExplanationWindow first takes both into memory and parses them, giving up with an exit status
 * if it cannot; only then does it create the Qt application, turn the diagnosis into sentences and
 * lay out the timeline. The view redoes its scene on each change of span, base width or zoom, and
 * its first paint triggers the report on standard output. The save buttons write from memory,
 * because the files on disk have been removed by then.
 */
#include "demo/ExplanationWindow.h"

#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QFile>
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
#include <functional>
#include <nlohmann/json.hpp>

#include "demo/ExplanationFiles.h"
#include "timeline/TimelineModel.h"
#include "timeline/TimelinePainter.h"
#include "timeline/TimelineScene.h"

namespace {

using json = nlohmann::json;

// --- what the window says ---------------------------------------------------------------------

struct TWords {
  QString WhatFroze;  // one sentence
  QString TheWait;    // the wait that can never end
  QString TheHeld;    // the held request it needs
};

QString Quoted(const std::string& Name) {
  return QStringLiteral("“%1”").arg(QString::fromStdString(Name));
}

// The request running in the pass just outside frame At: the method that made the wait.
const json* EnclosingPass(const json& Frames, std::size_t At) {
  // Frames run from the outermost to the innermost, so this walks outwards and leaves out At
  // itself: for At = 3 it looks at 2, 1 and 0. At may equal the size, and then every frame is
  // looked at.
  for (std::size_t I = At; I-- > 0;)
    if (Frames[I].contains("pass")) return &Frames[I];
  return nullptr;
}

TWords WordsFor(const json& D, pid_t Frozen) {
  TWords W;
  const long AwayMs = D.value("away_from_loop_ms", 0L);
  // The milliseconds become seconds with one decimal: 12345 is shown as 12.3 s.
  W.WhatFroze = QStringLiteral(
                    "The Deadlock Demo window (process %1) has frozen for good: its main thread "
                    "has not come back to draw or to answer a click for %2 s, and it never will.")
                    .arg(Frozen)
                    .arg(static_cast<double>(AwayMs) / 1000.0, 0, 'f', 1);
  const json Frames = D.value("frames", json::array());
  const json Stuck = D.value("stuck_waits", json::array());
  // Without a stuck wait only the headline is filled; the other two sentences stay empty, and the
  // window shows empty paragraphs for them.
  if (Stuck.empty() || !Stuck[0].is_object()) return W;
  // Only the first stuck wait is put into words, even if the diagnosis lists more.
  const json& S = Stuck[0];
  const std::string Awaited = S.value("awaited", std::string("?"));
  // The size stands for "not found", which makes EnclosingPass search from the innermost frame.
  // The loop goes backwards so that, if several frames wait for the same thread, the innermost one
  // is chosen.
  std::size_t WaitFrame = Frames.size();
  for (std::size_t I = Frames.size(); I-- > 0;)
    if (Frames[I].value("wait_for", std::string()) == Awaited) {
      WaitFrame = I;
      break;
    }
  const json* Pass = EnclosingPass(Frames, WaitFrame);
  // Missing data shows as "?" or position 0 rather than stopping the window from opening.
  const std::string Runner = Pass != nullptr ? Pass->value("running", std::string("?")) : "?";
  W.TheWait =
      QStringLiteral(
          "The wait that can never end: the main thread is running the Synchronize request of "
          "thread %1 (position %2 of pass %3), and inside it calls WaitFor: it waits for thread "
          "%4 to end.")
          .arg(Quoted(Runner))
          .arg(Pass != nullptr ? Pass->value("running_position", 0L) : 0L)
          .arg(Pass != nullptr ? Pass->value("pass", 0L) : 0L)
          .arg(Quoted(Awaited));
  // Two shapes of deadlock. Here the awaited thread's request is still unrun in a batch, say held
  // at position 2 behind the one running at position 1; any other kind is described as a request
  // already running further down the stack, which cannot return while this wait sits on top of it.
  if (S.value("kind", std::string()) == "held_in_batch") {
    W.TheHeld =
        QStringLiteral(
            "The request it needs: thread %1 is itself stopped in Synchronize, and its request "
            "is held at position %2 of the batch of pass %3, behind the request running at "
            "position %4. The pass runs that request only after the wait ends, and the wait "
            "ends only after that request has run: neither can ever go on.")
            .arg(Quoted(Awaited))
            .arg(S.value("held_position", 0L))
            .arg(S.value("held_in_pass", 0L))
            .arg(S.value("running_position", 0L));
  } else {
    W.TheHeld =
        QStringLiteral(
            "The request it needs: thread %1's own request is the one running at position %2 "
            "of pass %3, further down the main thread's stack. That thread ends only once its "
            "method returns, and the method returns only once this wait has ended.")
            .arg(Quoted(Awaited))
            .arg(S.value("running_position", 0L))
            .arg(S.value("running_in_pass", 0L));
  }
  return W;
}

// --- the timeline, zoomable -------------------------------------------------------------------

class TTimelineView : public QWidget {
 public:
  TTimelineView(TTimeline Timeline, std::function<void()> FirstPaint)
      : FTimeline(std::move(Timeline)), FFirstPaint(std::move(FirstPaint)) {}

  void SetSpan(const TSpanChoice& Choice) {
    FSpan = ChooseSpan(FTimeline, Choice);
    Relayout();
  }
  void SetBaseWidth(int Width) {
    // The floor keeps the timeline at least 600 wide in a small window; the scroll area then
    // scrolls to the rest.
    FBaseWidth = std::max(600, Width);
    Relayout();
  }
  void Zoom(double Factor) {
    // A zoom of 1 is the fitted width, so zooming out stops there. From 1, ten steps of 1.5 reach
    // about 57.7 and the eleventh is held at 64.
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
      // Posted to the event loop instead of called here, so the report goes out after this paint
      // event has returned. With the view as context, Qt drops the call if the view is destroyed
      // first.
      if (FFirstPaint) QTimer::singleShot(0, this, FFirstPaint);
    }
  }
  void wheelEvent(QWheelEvent* Event) override {
    // Without Ctrl the base class leaves the event unaccepted, so it travels up to the scroll area
    // and scrolls as usual.
    if (!(Event->modifiers() & Qt::ControlModifier)) return QWidget::wheelEvent(Event);
    Zoom(Event->angleDelta().y() > 0 ? 1.25 : 0.8);
    Event->accept();
  }

 private:
  void Relayout() {
    // The scene is laid out again at the new width, not scaled as a picture: a base of 1140 at
    // zoom 1.5 gives 1710.
    FScene = LayOutTimeline(FTimeline, FSpan, static_cast<int>(FBaseWidth * FZoom),
                            QStringLiteral("The last moments before the freeze"));
    // The scroll area takes its scroll range from this widget's size, so the size must follow the
    // scene.
    setFixedSize(FScene.Size);
    // Needed as well as the resize: a new span can give a scene of the same size, and setFixedSize
    // alone would then repaint nothing.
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
  // An empty path means that the dialog was cancelled, which is no error.
  if (Path.isEmpty()) return;
  QFile Out(Path);
  // QFile buffers its writes, so a full disk may show up only at the flush; without that check a
  // cut-off file could pass as saved.
  if (!Out.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
      Out.write(Bytes.data(), static_cast<qint64>(Bytes.size())) !=
          static_cast<qint64>(Bytes.size()) ||
      !Out.flush()) {
    QMessageBox::warning(
        Parent, QStringLiteral("Deadlock Demo"),
        QStringLiteral("Cannot save the %1 to %2: %3").arg(What, Path, Out.errorString()));
  }
}

// The label is made without a parent; the layout that it is added to gives it one, which then
// deletes it.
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
  std::printf("explanation window shown\n%s\n%s\n%s\n", qPrintable(W.WhatFroze),
              qPrintable(W.TheWait), qPrintable(W.TheHeld));
  // Standard output is block-buffered when it is not a terminal, so without the flush these lines
  // could stay here until the window closes.
  std::fflush(stdout);
}

}  // namespace

int RunExplanationWindow(int Argc, char** Argv, const std::string& Dir) {
  // Only the program that started this process can have left the folder for it.
  const pid_t Frozen = ::getppid();
  explanation_files::TFiles Files;
  std::string Error;
  switch (explanation_files::Take(Dir, Frozen, Files, Error)) {
    case explanation_files::TTaken::Taken:
      break;
    case explanation_files::TTaken::NotOurs:
      std::fprintf(stderr,
                   "deadlock-demo: --explanation-window %s: not a folder that the frozen "
                   "program which started this one left for it (%s); nothing removed\n",
                   Dir.c_str(), Error.c_str());
      return 2;
    case explanation_files::TTaken::Unreadable:
      std::fprintf(stderr, "deadlock-demo: cannot read what the frozen program left in %s: %s\n",
                   Dir.c_str(), Error.c_str());
      return 1;
  }
  // With exceptions turned off, malformed JSON comes back as a discarded value, which is tested
  // below.
  const json Diagnosis = json::parse(Files.Diagnosis, nullptr, false);
  TTimeline Timeline;
  if (Diagnosis.is_discarded() || !ReadTimeline(Files.Trace, Timeline, Error)) {
    std::fprintf(stderr, "deadlock-demo: what the frozen program left cannot be read: %s\n",
                 Error.c_str());
    return 1;
  }
  // Must exist before any widget is made. The failures above return earlier, so they are reported
  // even where no display can be opened.
  QApplication App(Argc, Argv);
  const TWords Words = WordsFor(Diagnosis, Frozen);

  QWidget Window;
  Window.setWindowTitle(QStringLiteral("Why Deadlock Demo froze"));
  auto* Layout = new QVBoxLayout(&Window);
  Layout->addWidget(Paragraph(Words.WhatFroze, true));
  Layout->addWidget(Paragraph(Words.TheWait));
  Layout->addWidget(Paragraph(Words.TheHeld));

  // Words is captured by reference, and the button handlers below capture Files and Diagnosis the
  // same way. These locals outlive the event loop, which runs inside this function; moving them
  // into a shorter scope would leave the handlers with dead references.
  auto* View = new TTimelineView(std::move(Timeline), [&Words] { SayShown(Words); });
  auto* Scroll = new QScrollArea;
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
    View->SetSpan({On ? TSpanChoice::TKind::All : TSpanChoice::TKind::LastClick, 0, 0});
  });

  auto* Buttons = new QHBoxLayout;
  auto* SaveTrace = new QPushButton(QStringLiteral("Save the trace..."));
  auto* SaveDiagnosis = new QPushButton(QStringLiteral("Save the diagnosis..."));
  auto* End = new QPushButton(QStringLiteral("&End the frozen program"));
  Buttons->addWidget(SaveTrace);
  Buttons->addWidget(SaveDiagnosis);
  Buttons->addStretch();
  Buttons->addWidget(End);
  Layout->addLayout(Buttons);
  QObject::connect(SaveTrace, &QPushButton::clicked, &Window, [&] {
    SaveAs(&Window, QStringLiteral("trace"), QStringLiteral("deadlock-demo-trace.json"),
           Files.Trace);
  });
  QObject::connect(SaveDiagnosis, &QPushButton::clicked, &Window, [&] {
    // Saves the readable text that the launcher added under "text", not the JSON around it, hence
    // the .txt name.
    SaveAs(&Window, QStringLiteral("diagnosis"), QStringLiteral("deadlock-demo-diagnosis.txt"),
           Diagnosis.value("text", std::string()));
  });
  QObject::connect(End, &QPushButton::clicked, &App, [Frozen] {
    // The parent may already be gone (and this process with it, soon): then there is nothing
    // left to end.
    if (::getppid() == Frozen) ::kill(Frozen, SIGKILL);
    QApplication::quit();
  });

  // As large as fits, up to 1200 by 800.
  const QRect Screen = QGuiApplication::primaryScreen() != nullptr
                           ? QGuiApplication::primaryScreen()->availableGeometry()
                           : QRect(0, 0, 1200, 800);
  // Nine tenths of the screen, capped: 1366 by 768 gives 1229 by 691, so the window opens at 1200
  // by 691.
  const QSize Size(std::min(1200, Screen.width() * 9 / 10),
                   std::min(800, Screen.height() * 9 / 10));
  Window.resize(Size);
  // Span and width are both set before the window is shown, so the first paint, which sends the
  // report, already draws the finished timeline. A window 1200 wide gives a base width of 1140.
  View->SetSpan({});
  View->SetBaseWidth(Size.width() - 60);
  Window.show();
  return App.exec();
}
