// progress_window: a Qt window whose worker, a TSafeSyncThread, reports its progress to the
// window with SafeSynchronize. Closing the window while the worker runs stops the worker and waits
// for it without freezing: WaitFor on the main thread keeps running the requests the worker still
// makes while it waits.
//
//   progress_window [--close-at-step N]
//       With --close-at-step, the window closes itself once the worker has reported step N, the
//       way a person closes it in the middle of the work.
//
// The SafeSync library runs synchronized methods in its own queue; Qt only has to wake the main
// thread when a request arrives, and the main thread then runs a pass (CheckSynchronize).
#include <QApplication>
#include <QCloseEvent>
#include <QEvent>
#include <QLabel>
#include <QProgressBar>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// [snippet: includes]
#include "platform/threads/Sleep.h"
#include "platform/threads/SyncQueue.h"
#include "safesync/SafeSyncThread.h"

using namespace safesync;  // or safesync::TSafeSyncThread and the like
// [/snippet: includes]

namespace {

constexpr int kSteps = 100;

// [snippet: wake]
// Runs the synchronize queue from the Qt loop. A worker's request calls the wake hook (on the
// worker's thread), which posts an event; the main thread runs a pass when the event arrives.
class TSyncPump : public QObject {
 public:
  TSyncPump() {
    Instance = this;
    SetWakeMainThread(&Wake);
  }
  ~TSyncPump() override {
    SetWakeMainThread(nullptr);  // returns once no call of Wake is left running
    Instance = nullptr;
  }

 protected:
  bool event(QEvent* Event) override {
    if (Event->type() != WakeEvent()) return QObject::event(Event);
    CheckSynchronize();
    return true;
  }

 private:
  static QEvent::Type WakeEvent() {
    static const auto Type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return Type;
  }
  static void Wake() { QCoreApplication::postEvent(Instance, new QEvent(WakeEvent())); }
  static inline TSyncPump* Instance = nullptr;
};
// [/snippet: wake]

class TProgressWindow;

// [snippet: worker]
// The work, on a thread of its own; each step is shown in the window, on the main thread, and so
// is where the work stopped when the window asked it to.
class TCounter : public TSafeSyncThread {
 public:
  explicit TCounter(TProgressWindow* AWindow) : TSafeSyncThread(true), Window(AWindow) {}

 protected:
  void Execute() override {
    for (int Step = 1; Step <= kSteps; ++Step) {
      if (Terminated) {
        // Any callable does, a lambda that captures by reference too; no allocation.
        SafeSynchronize([this] { ShowStopped(); });
        return;
      }
      Sleep(20);  // a piece of the work
      Done = Step;
      SafeSynchronize(TThreadMethod::Bind<&TCounter::ShowProgress>(this));
    }
  }

 private:
  void ShowProgress();  // main thread
  void ShowStopped();   // main thread

  TProgressWindow* Window;
  int Done = 0;  // written by the worker before each SafeSynchronize, read by the method it runs
};
// [/snippet: worker]

class TProgressWindow : public QWidget {
 public:
  explicit TProgressWindow(int CloseAtStep) : FCloseAtStep(CloseAtStep) {
    setWindowTitle("SafeSync progress");
    auto* Layout = new QVBoxLayout(this);
    Layout->addWidget(FLabel);
    Layout->addWidget(FBar);
    FBar->setRange(0, kSteps);
    // [snippet: start]
    FWorker = new TCounter(this);  // made suspended
    FWorker->Resume();
    // [/snippet: start]
  }
  ~TProgressWindow() override { StopWorker(); }

  void ShowProgress(int Step) {  // main thread
    FBar->setValue(Step);
    FLabel->setText(Step == kSteps ? "Done" : QString("Step %1 of %2").arg(Step).arg(kSteps));
    std::printf("progress %d/%d\n", Step, kSteps);
    std::fflush(stdout);
    if (Step == FCloseAtStep) QTimer::singleShot(0, this, &QWidget::close);
  }
  void ShowStopped(int Step) {  // main thread
    FLabel->setText(QString("Stopped after step %1").arg(Step));
    std::printf("the worker stopped after step %d\n", Step);
    std::fflush(stdout);
  }

 protected:
  void closeEvent(QCloseEvent* Event) override {
    StopWorker();
    Event->accept();
  }

 private:
  // [snippet: stop]
  // Main thread. Once terminated, the worker still has the window show where it stopped: WaitFor
  // here keeps running the worker's requests while it waits, so that request is run and the
  // worker ends. A wait that ran none would wait for ever.
  void StopWorker() {
    if (FWorker == nullptr) return;
    const bool WasRunning = !FWorker->Finished();
    FWorker->Terminate();
    FWorker->WaitFor();
    FWorker->Free();
    FWorker = nullptr;
    std::printf(WasRunning ? "closed while the worker ran; the worker has ended\n"
                           : "closed after the worker had finished\n");
  }
  // [/snippet: stop]

  int FCloseAtStep;
  QLabel* FLabel = new QLabel("Starting", this);
  QProgressBar* FBar = new QProgressBar(this);
  TCounter* FWorker = nullptr;
};

void TCounter::ShowProgress() { Window->ShowProgress(Done); }
void TCounter::ShowStopped() { Window->ShowStopped(Done); }

// The step given with --close-at-step, 0 without one, -1 for a command line that is wrong.
int CloseAtStep(int Argc, char** Argv) {
  if (Argc == 1) return 0;
  if (Argc == 3 && std::strcmp(Argv[1], "--close-at-step") == 0) {
    char* End = nullptr;
    const long Step = std::strtol(Argv[2], &End, 10);
    if (*Argv[2] != '\0' && *End == '\0' && Step >= 1 && Step <= kSteps)
      return static_cast<int>(Step);
  }
  return -1;
}

}  // namespace

int main(int Argc, char** Argv) {
  QApplication App(Argc, Argv);  // takes Qt's own options out of Argv
  const int CloseAt = CloseAtStep(Argc, Argv);
  if (CloseAt < 0) {
    std::fprintf(stderr, "usage: progress_window [--close-at-step 1..%d]\n", kSteps);
    return 2;
  }
  TSyncPump Pump;  // before any worker, and gone after the window
  TProgressWindow Window(CloseAt);
  Window.show();
  return QApplication::exec();
}
