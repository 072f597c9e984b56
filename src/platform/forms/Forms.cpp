#include "platform/forms/Forms.h"

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QCloseEvent>
#include <QEvent>
#include <QMessageBox>
#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/threads/SyncQueue.h"
#include "platform/threads/Trace.h"

TApplication* Application = new TApplication;

namespace {

// The Qt application object. Its notify is the last net under an event handler: whatever
// escapes a handler stops here instead of unwinding through Qt's dispatch.
class TQtApplication : public QApplication {
 public:
  using QApplication::QApplication;

  bool notify(QObject* Receiver, QEvent* Event) override {
    try {
      return QApplication::notify(Receiver, Event);
    } catch (...) {
      Application->HandleException();
      return false;
    }
  }
};

const QEvent::Type kWakeUpMessage = static_cast<QEvent::Type>(QEvent::registerEventType());

// Set while a wake-up message is on its way, so that a burst of requests posts one message, not
// one each: the pass it starts takes the whole queue anyway.
std::atomic<bool> WakeUpPosted{false};
// The object the wake-up message goes to. Written on the main thread only while the hook is
// cleared; read by the hook, so the hook lock orders the two.
QObject* WakeReceiver = nullptr;

class TWakeReceiver : public QObject {
 public:
  bool event(QEvent* Event) override {
    if (Event->type() != kWakeUpMessage) return QObject::event(Event);
    WakeUpPosted.store(false);  // before the pass: a request queued during it posts anew
    CheckSynchronize();
    return true;
  }
};

// The WakeMainThread hook. Any thread.
void PostWakeUpMessage() {
  if (WakeUpPosted.exchange(true)) return;
  QCoreApplication::postEvent(WakeReceiver, new QEvent(kWakeUpMessage));
}

// Qt keeps pointers to these for the life of the application object; the program reads no
// command line of its own, so Qt gets only the program's name.
int QtArgc = 1;
char* QtArgv[] = {program_invocation_short_name, nullptr};

TIconFactory& MainIconFactory() {
  static TIconFactory Factory = nullptr;
  return Factory;
}

QAbstractEventDispatcher* Dispatcher() { return QAbstractEventDispatcher::instance(); }

std::string MessageOf(const std::exception_ptr& Error) {
  try {
    std::rethrow_exception(Error);
  } catch (const std::exception& E) {
    return E.what();
  } catch (...) {
    return "Unknown exception";
  }
}

}  // namespace

void RegisterMainIcon(TIconFactory Factory) { MainIconFactory() = Factory; }

// --- TForm --------------------------------------------------------------------------------

TForm::TForm(QWidget* Parent) : QWidget(Parent) {}

int TForm::FontHeight() const { return -font().pixelSize(); }

void TForm::SetFontHeight(int Height) {
  QFont Font = font();
  Font.setPixelSize(std::abs(Height));
  setFont(Font);
}

void TForm::closeEvent(QCloseEvent* Event) {
  QWidget::closeEvent(Event);
  if (Event->isAccepted() && Application->MainForm() == this) Application->Terminate();
}

// --- TApplication -------------------------------------------------------------------------

TApplication::TApplication() = default;

void TApplication::Initialize() { EnsureQt(); }

void TApplication::EnsureQt() {
  if (FQt) return;
  FQt = std::make_unique<TQtApplication>(QtArgc, QtArgv);
  FQt->setQuitOnLastWindowClosed(false);  // our loop ends when the main window closes
  // Lets a desktop match the window to its .desktop entry (and so its icon) by the program name.
  QGuiApplication::setDesktopFileName(QString::fromLocal8Bit(program_invocation_short_name));
  if (MainIconFactory() != nullptr) QApplication::setWindowIcon(MainIconFactory()());
  FWakeReceiver = std::make_unique<TWakeReceiver>();
  WakeReceiver = FWakeReceiver.get();
  WakeUpPosted.store(false);
  FTerminated = false;
  SetWakeMainThread(&PostWakeUpMessage);
}

void TApplication::AddForm(TForm* Form, std::function<void()> ClearReference) {
  FForms.push_back(Form);
  FClearReferences.push_back(std::move(ClearReference));
  if (FMainForm == nullptr) FMainForm = Form;
}

void TApplication::Run() {
  EnsureQt();
  if (FMainForm != nullptr) FMainForm->show();
  while (!FTerminated) HandleMessage();
  ShutDown();
}

void TApplication::Terminate() {
  FTerminated = true;
  if (Dispatcher() != nullptr) Dispatcher()->wakeUp();
}

void TApplication::HandleMessage() {
  const unsigned long Turn = FLoopTurns.fetch_add(1, std::memory_order_relaxed) + 1;
  Trace(TTraceEvent::LoopTurn, nullptr, Turn);
  try {
    if (!Dispatcher()->processEvents(QEventLoop::AllEvents)) Idle();
  } catch (...) {
    HandleException();
  }
}

void TApplication::ProcessMessages() {
  while (Dispatcher()->processEvents(QEventLoop::AllEvents)) {
  }
}

void TApplication::Idle() {
  if (CheckSynchronize()) return;  // it ran something: look for more work before sleeping
  if (!FTerminated) Dispatcher()->processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
}

void TApplication::HandleException() {
  const std::string Message = MessageOf(std::current_exception());
  QMessageBox::critical(FMainForm, QGuiApplication::applicationDisplayName(),
                        QString::fromStdString(Message));
}

void TApplication::ShutDown() {
  // Workers may still be queueing requests: make sure none of them reaches Qt from now on.
  SetWakeMainThread(nullptr);
  WakeReceiver = nullptr;
  FMainForm = nullptr;
  for (const auto& Clear : FClearReferences) Clear();
  FClearReferences.clear();
  for (auto It = FForms.rbegin(); It != FForms.rend(); ++It) delete *It;
  FForms.clear();
  FWakeReceiver.reset();
  FQt.reset();
}
