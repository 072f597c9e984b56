// progress_window: a Qt window whose worker, a TSafeSyncThread, reports its progress to the
// window with SafeSynchronize. Closing the window while the worker runs stops the worker and waits
// for it without freezing: WaitFor on the main thread keeps running the requests the worker still
// makes while it waits.
//
//   progress_window [--close-at-step N]
//       With --close-at-step, the window closes itself once the worker has reported step N, the
//       way a person closes it in the middle of the work.
//
// The SafeSync library runs synchronized methods in its own queue; one call after the QApplication
// is made (InstallSyncPump) has the Qt loop run them.
#include <QApplication>
#include <QCloseEvent>
#include <QLabel>
#include <QProgressBar>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

// [snippet: includes]
#include <safesync/qt/SyncPump.h>
#include <safesync/safesync.h>

using namespace safesync;  // or safesync::TSafeSyncThread and the like
// [/snippet: includes]

namespace {

constexpr int kSteps = 100;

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
    FWorker = Start<TCounter>(this);  // made suspended, then resumed; the handle frees it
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
  // Main thread. Freeing the worker sets Terminated and waits for its end. Once terminated, the
  // worker still has the window show where it stopped: the wait here keeps running the worker's
  // requests, so that request is run and the worker ends. A wait that ran none would wait for
  // ever.
  void StopWorker() {
    if (FWorker == nullptr) return;
    const bool WasRunning = !FWorker->Finished();
    FWorker.reset();  // Terminate, WaitFor and Free, as Free does them
    std::printf(WasRunning ? "closed while the worker ran; the worker has ended\n"
                           : "closed after the worker had finished\n");
  }
  // [/snippet: stop]

  int FCloseAtStep;
  QLabel* FLabel = new QLabel("Starting", this);
  QProgressBar* FBar = new QProgressBar(this);
  TThreadPtr<TCounter> FWorker;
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
  try {
    // [snippet: pump]
    InstallSyncPump();  // from now on the Qt loop runs the workers' requests
    // [/snippet: pump]
    TProgressWindow Window(CloseAt);  // gone, its worker stopped, before the QApplication
    Window.show();
    return QApplication::exec();
  } catch (const std::exception& Error) {  // no thread to be had, say
    std::fprintf(stderr, "progress_window: %s\n", Error.what());
    return 1;
  }
}
