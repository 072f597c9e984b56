#include "safesync/qt/SyncPump.h"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QThread>
#include <atomic>
#include <cstdio>
#include <exception>

#include "safesync/Exceptions.h"
#include "safesync/MainThread.h"
#include "safesync/SyncQueue.h"

namespace safesync {

namespace {

QEvent::Type WakeEvent() {
  static const auto Type = static_cast<QEvent::Type>(QEvent::registerEventType());
  return Type;
}

// Set while a wake event is on its way, so a burst of requests posts one: its pass takes them all.
std::atomic<bool> WakePosted{false};

class TSyncPump;
// The object the wake event goes to. Written on the main thread only while the hook is cleared,
// read by the hook: the hook's own lock orders the two.
TSyncPump* Pump = nullptr;

// One line on the standard error; nothing to allocate.
void WriteErrorLine(const char* What, const char* Detail) noexcept {
  std::fputs("safesync: ", stderr);
  std::fputs(What, stderr);
  std::fputs(Detail, stderr);
  std::fputs("\n", stderr);
}

// Main thread. Returns once no call of Wake is left running; called as the application object
// is destroyed, first thing.
void ClearHook() {
  if (Pump == nullptr) return;
  SetWakeMainThread(nullptr);
  Pump = nullptr;
}

class TSyncPump final : public QObject {
 public:
  explicit TSyncPump(QCoreApplication* App) : QObject(App) {}
  ~TSyncPump() override {
    if (Pump != this) return;  // cleared as the application object began to go
    ClearHook();
    qRemovePostRoutine(&ClearHook);
  }

 protected:
  bool event(QEvent* Event) override {
    if (Event->type() != WakeEvent()) return QObject::event(Event);
    WakePosted.store(false);  // before the pass: a request queued during it posts anew
    RunPass();
    return true;
  }

 private:
  // Qt's event delivery is no place for an exception: a failed pass is reported and dropped.
  static void RunPass() noexcept {
    try {
      (void)CheckSynchronize();
    } catch (const std::exception& Error) {
      WriteErrorLine("a pass over the synchronize queue failed: ", Error.what());
    } catch (...) {
      WriteErrorLine("a pass over the synchronize queue failed", "");
    }
  }
};

// The wake hook. Any thread; never raises.
void Wake() noexcept {
  if (WakePosted.exchange(true)) return;
  try {
    QCoreApplication::postEvent(Pump, new QEvent(WakeEvent()));
  } catch (...) {
    // The request stays queued; the next request's wake, or a WaitFor, runs it.
    WakePosted.store(false);
    WriteErrorLine("cannot wake the Qt loop for a synchronize request (out of memory); ",
                   "it waits for the next pass");
  }
}

}  // namespace

void InstallSyncPump() {
  QCoreApplication* const App = QCoreApplication::instance();
  if (App == nullptr)
    throw EThread("InstallSyncPump: no Qt application object yet; make the QApplication first");
  if (!IsMainThread() || App->thread() != QThread::currentThread())
    throw EThread(
        "InstallSyncPump: called off the main thread; call it where the QApplication "
        "was made");
  if (Pump != nullptr) return;
  Pump = new TSyncPump(App);  // the application object frees it
  WakePosted.store(false);
  qAddPostRoutine(&ClearHook);
  SetWakeMainThread(&Wake);
  Wake();  // for the requests queued before now
}

}  // namespace safesync
