#include "platform/forms/Forms.h"

#include <QtGui/qguiapplication_platform.h>
#include <pthread.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <QAbstractEventDispatcher>
#include <QAccessible>
#include <QApplication>
#include <QCloseEvent>
#include <QEvent>
#include <QMessageBox>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/forms/AddressReserve.h"
#include "platform/forms/QtStartUpMessages.h"
#include "platform/process/ErrorLine.h"
#include "safesync/SyncQueue.h"
#include "safesync/Trace.h"

using namespace safesync;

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

// Qt hands a posted event from thread to thread under a lock of its own, which ThreadSanitizer
// does not see in an uninstrumented Qt; these tell it of that hand-over, and nothing else.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define DEADLOCK_TSAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__) && !defined(DEADLOCK_TSAN)
#define DEADLOCK_TSAN 1
#endif
#ifdef DEADLOCK_TSAN
extern "C" void __tsan_acquire(void* Address);
extern "C" void __tsan_release(void* Address);
void EventHandedOver(QEvent* Event) { __tsan_release(Event); }
void EventTakenOver(QEvent* Event) { __tsan_acquire(Event); }
#else
void EventHandedOver(QEvent*) {}
void EventTakenOver(QEvent*) {}
#endif

class TWakeReceiver : public QObject {
 public:
  bool event(QEvent* Event) override {
    EventTakenOver(Event);
    if (Event->type() != kWakeUpMessage) return QObject::event(Event);
    WakeUpPosted.store(false);  // before the pass: a request queued during it posts anew
    // A pass that fails (no memory) has answered its batch and raises; Qt's event delivery is
    // no place for an exception, so it is handled as one that left an event handler.
    try {
      (void)CheckSynchronize();
    } catch (...) {
      Application->HandleException();
    }
    return true;
  }
};

// The main thread's event dispatcher, for a wake-up without a message. Written on the main
// thread only while the hook is cleared, like WakeReceiver.
QAbstractEventDispatcher* MainDispatcher = nullptr;

// The WakeMainThread hook. Any thread; never raises.
void PostWakeUpMessage() noexcept {
  if (WakeUpPosted.exchange(true)) return;
  try {
    auto* Message = new QEvent(kWakeUpMessage);
    EventHandedOver(Message);
    QCoreApplication::postEvent(WakeReceiver, Message);
  } catch (...) {
    // No room for the message: wake the loop without one; its idle turn services the queue.
    WakeUpPosted.store(false);
    if (MainDispatcher != nullptr) MainDispatcher->wakeUp();
  }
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

// The message of the exception being handled. It stays valid while the caller's handler runs,
// and getting it allocates nothing: the handler may be running because memory ran out.
const char* CurrentMessage() noexcept {
  try {
    throw;
  } catch (const std::exception& E) {
    return E.what();
  } catch (...) {
    return "Unknown exception";
  }
}

// "<program>: <Parts...>" on standard error, in one write that allocates nothing.
template <class... TParts>
void WriteProgramErrorLine(TParts... Parts) noexcept {
  WriteErrorLine({program_invocation_short_name, ": ", Parts...});
}

// --- Qt's own threads -----------------------------------------------------------------------

// Qt starts threads of its own (the X11 event reader; the D-Bus connection of the accessibility
// bridge, made as the first button gets its caption) and, when one cannot start, it only warns:
// what asked for the thread then waits for it for ever. So that warning ends the program, in one
// line, with what the system said. Nothing here allocates: memory has most likely run out.
void EndIfQtThreadFailed(const QString& Text) noexcept {
  static constexpr QLatin1StringView kFailure("QThread::start: Thread creation error");
  if (!Text.startsWith(kFailure)) return;
  // The rest is " (<the system's text>)"; kept to plain ASCII, it needs no conversion.
  char Reason[256] = {};
  std::size_t Length = 0;
  for (qsizetype I = kFailure.size(); I < Text.size() && Length + 1 < sizeof Reason; ++I) {
    const char16_t C = Text.at(I).unicode();
    if (C == u'(' || C == u')' || (Length == 0 && C == u' ')) continue;
    Reason[Length++] = C < 0x80 ? static_cast<char>(C) : '?';
  }
  WriteProgramErrorLine("Qt cannot start a thread of its own: ",
                        Length > 0 ? Reason : "no reason given");
  ::_exit(1);
}

QtMessageHandler MessagesBeforeWatch = nullptr;

void WatchQtMessages(QtMsgType Type, const QMessageLogContext& Context, const QString& Text) {
  EndIfQtThreadFailed(Text);
  if (MessagesBeforeWatch != nullptr) MessagesBeforeWatch(Type, Context, Text);
}

// Once per process, before Qt starts: every handler installed later passes its messages on.
void WatchQtThreads() {
  static const bool Installed = [] {
    MessagesBeforeWatch = qInstallMessageHandler(&WatchQtMessages);
    return true;
  }();
  (void)Installed;
}

// --- Start-up without a display -----------------------------------------------------------

// What Qt tried to open, told from the environment the way Qt chooses its platform: the
// Wayland one when WAYLAND_DISPLAY is set or asked for, X11 unless another platform is asked for.
struct TDisplaysTried {
  const char* Platform = std::getenv("QT_QPA_PLATFORM");
  const char* X = std::getenv("DISPLAY");
  const char* Wayland = std::getenv("WAYLAND_DISPLAY");
  static bool Set(const char* Value) { return Value != nullptr && *Value != '\0'; }
  bool Asked = Set(Platform);
  bool TriesX = !Asked || std::strstr(Platform, "xcb") != nullptr;
  bool TriesWayland = Asked ? std::strstr(Platform, "wayland") != nullptr : Set(Wayland);
};

std::string DisplayFailure() {
  const TDisplaysTried D;
  const char* const Platform = D.Platform;
  const char* const X = D.X;
  const char* const Wayland = D.Wayland;
  const auto Set = &TDisplaysTried::Set;
  const bool TriesX = D.TriesX;
  const bool TriesWayland = D.TriesWayland;
  if (!TriesX && !TriesWayland)
    return std::string("Qt's platform \"") + Platform + "\" cannot start";
  std::string Tried;
  if (TriesX && Set(X)) Tried = std::string("the X display \"") + X + "\"";
  if (TriesWayland) {
    if (!Tried.empty()) Tried += " or ";
    Tried += std::string("the Wayland display \"") + (Set(Wayland) ? Wayland : "wayland-0") + "\"";
  }
  if (Tried.empty()) return "no display is set (neither DISPLAY nor WAYLAND_DISPLAY)";
  return "cannot open " + Tried;
}

// The Wayland client library looks for a WAYLAND_DISPLAY that is not a path in XDG_RUNTIME_DIR
// and, without one, complains on standard error itself before it fails. When Wayland is the only
// display to try, that failure is known before Qt starts, and is told in the program's one line.
bool WaylandOnlyAndNoRuntimeDir() {
  const TDisplaysTried D;
  if (!D.TriesWayland || (D.TriesX && TDisplaysTried::Set(D.X))) return false;
  if (TDisplaysTried::Set(D.Wayland) && D.Wayland[0] == '/') return false;
  return !TDisplaysTried::Set(std::getenv("XDG_RUNTIME_DIR"));
}

// What a platform that cannot start says, with the hint of the program (TQtStartUpMessages).
const std::string* StartUpHint = nullptr;

[[noreturn]] void EndForNoDisplay() {
  const std::string Failure = DisplayFailure();
  WriteProgramErrorLine(Failure.c_str(), StartUpHint->empty() ? "" : "; ", StartUpHint->c_str());
  ::_exit(1);
}

}  // namespace

// --- The display connection ---------------------------------------------------------------

// Looks at the X11 connection a few times a second, on a thread of its own ("display watch"), and
// ends the process once the connection is broken. Qt's own check runs on the main thread only, so a
// stuck main thread would otherwise leave a process without a window running for ever. The thread
// allocates nothing, so it brings no heap of its own into the process.
class TDisplayWatch {
 public:
  explicit TDisplayWatch(xcb_connection_t* Connection)
      : FConnection(Connection), FThread(&TDisplayWatch::Run, this) {}
  // BLOCKS for the thread, at most one check.
  ~TDisplayWatch() {
    {
      const std::lock_guard Guard(FLock);
      FStop = true;
    }
    FWake.notify_one();
    FThread.join();
  }
  TDisplayWatch(const TDisplayWatch&) = delete;
  TDisplayWatch& operator=(const TDisplayWatch&) = delete;

 private:
  void Run() {
    ::pthread_setname_np(::pthread_self(), "display watch");
    std::unique_lock Held(FLock);
    while (!FWake.wait_for(Held, std::chrono::milliseconds(250), [this] { return FStop; })) {
      if (xcb_connection_has_error(FConnection) != 0) {
        WriteProgramErrorLine("the connection to the display is gone; ending");
        ::_exit(1);
      }
    }
  }

  xcb_connection_t* const FConnection;
  std::mutex FLock;
  std::condition_variable FWake;
  bool FStop = false;   // written under FLock
  std::thread FThread;  // last: it starts once the rest is made
};

namespace {

std::unique_ptr<TDisplayWatch> StartDisplayWatch(QGuiApplication& Qt) {
  if (QGuiApplication::platformName() != QLatin1String("xcb")) return nullptr;
  auto* X11 = Qt.nativeInterface<QNativeInterface::QX11Application>();
  if (X11 == nullptr || X11->connection() == nullptr) return nullptr;
  return std::make_unique<TDisplayWatch>(X11->connection());
}

// --- Room for the error box ---------------------------------------------------------------

// Address space put aside at start-up and given back just before the error box is built: an
// error is often that memory ran out (no room for a thread's stack), and building the box then
// fails too; Qt's X11 platform does not survive that (it writes through pointers it never
// checked). It is address space only (see AddressReserve.h): no memory, no commit charge.
// Its size: building, showing and closing the box, with nothing but the reserve to map it in
// (window_scenario no-memory-left, VmSize before the box and after it), grew the address space
// by 4.5 MB on X11 and 2.2 MB on the offscreen platform; 8 MB leaves room for a longer message.
TAddressReserve BoxReserve(8u << 20);

void TakeBoxReserve() noexcept { BoxReserve.Take(); }
void GiveBackBoxReserve() noexcept { BoxReserve.GiveBack(); }

// Room for Qt's start-up and for the main window's first showing (Forms.h says why), put aside
// as the program starts, before any thread of its own. Its sizes, from VmSize before and after
// each step: making the Qt application object grew the address space by 0.5 MB on the offscreen
// platform (deadlock-lab --kind safe) and by about 80 MB on X11, most of it libraries it loads
// (deadlock-demo under Xvfb), and starting its accessibility bridge there (a D-Bus connection on
// a thread of its own, with its own heap) by 74 MB more; showing the lab's window and its first
// paint by 1 MB. Without that room, Qt's X11 start-up waited for ever for its own event thread
// as it gave up, and the D-Bus connection crashed.
TAddressReserve QtRoom(4u << 20);
[[maybe_unused]] const bool QtRoomTaken = (QtRoom.Take(), true);
// With a display, Qt's start-up needs far more: that much address space must be free as it
// starts (nothing else of the program runs then, so it is looked for, not kept from the start,
// where it would take room from the lab's own threads).
TAddressReserve DisplayStartUpRoom(176u << 20);

// Ends the process in one line unless Room is held (taken again if need be).
void NeedRoom(TAddressReserve& Room, const char* What) noexcept {
  Room.Take();
  if (Room.Held()) return;
  WriteProgramErrorLine("out of memory: ", What);
  ::_exit(1);
}
void NeedQtRoom(const char* What) noexcept { NeedRoom(QtRoom, What); }

// Whether Qt will start a platform without a display (the lab's offscreen one, the tests').
bool HeadlessPlatform() {
  const char* Platform = std::getenv("QT_QPA_PLATFORM");
  return Platform != nullptr &&
         (std::strncmp(Platform, "offscreen", 9) == 0 || std::strncmp(Platform, "minimal", 7) == 0);
}

// What escapes to std::terminate for want of memory (in start-up code, or under a noexcept
// function) ends the program in one line; anything else aborts as before.
[[noreturn]] void SayOutOfMemoryOnTerminate() noexcept {
  if (const std::exception_ptr Escaped = std::current_exception()) {
    try {
      std::rethrow_exception(Escaped);
    } catch (const std::bad_alloc&) {
      WriteProgramErrorLine("out of memory");
      ::_exit(1);
    } catch (...) {
    }
  }
  std::abort();
}

}  // namespace

namespace {
void SetLastWords() { std::set_terminate(&SayOutOfMemoryOnTerminate); }
// Runs before any library's start-up code: Qt's may fail for want of memory too.
[[gnu::section(".preinit_array"), gnu::used]] void (*const SetLastWordsFirst)() = &SetLastWords;
}  // namespace

TApplication* Application = new TApplication;

namespace {

// The error box's window icon: the program's icon at its smallest size only. A window icon goes
// to the display at every size it has, and the box is shown when memory may have run out: Qt's X11
// platform does not survive failing to allocate the big ones.
QIcon SmallIcon(const QIcon& Icon) {
  const QList<QSize> Sizes = Icon.availableSizes();
  if (Sizes.isEmpty()) return Icon;
  const QSize Smallest = *std::min_element(Sizes.begin(), Sizes.end(),
                                           [](QSize A, QSize B) { return A.width() < B.width(); });
  return QIcon(Icon.pixmap(Smallest));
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
TApplication::~TApplication() = default;

void TApplication::Initialize() { EnsureQt(); }

void TApplication::EnsureQt() {
  if (FQt) return;
  WatchQtThreads();
  // Qt's own event loop, not GLib's: GLib ends the process when an allocation fails. The loop
  // is the same to the window and its threads.
  ::setenv("QT_NO_GLIB", "1", 0);
  if (!HeadlessPlatform()) {
    NeedRoom(DisplayStartUpRoom, "no room to start Qt");
    DisplayStartUpRoom.GiveBack();
  }
  NeedQtRoom("no room to start Qt");
  QtRoom.GiveBack();
  {
    if (WaylandOnlyAndNoRuntimeDir()) {
      const std::string Failure = DisplayFailure() + " (XDG_RUNTIME_DIR is not set)";
      WriteProgramErrorLine(Failure.c_str(), NoDisplayHint.empty() ? "" : "; ",
                            NoDisplayHint.c_str());
      ::_exit(1);
    }
    StartUpHint = &NoDisplayHint;
    const safesync::forms_internal::TQtStartUpMessages HeldBack(&EndForNoDisplay,
                                                                &EndIfQtThreadFailed);
    FQt = std::make_unique<TQtApplication>(QtArgc, QtArgv);
  }
  // The accessibility bridge starts with the first change a window reports (a button's
  // caption): here instead, in the room kept for Qt's start-up.
  (void)QAccessible::isActive();
  QtRoom.Take();  // for the main window's first showing; ShowMainForm says if there is none
  FDisplayWatch = StartDisplayWatch(*FQt);
  TakeBoxReserve();
  FQt->setQuitOnLastWindowClosed(false);  // our loop ends when the main window closes
  // Lets a desktop match the window to its .desktop entry (and so its icon) by the program name.
  QGuiApplication::setDesktopFileName(QString::fromLocal8Bit(program_invocation_short_name));
  if (MainIconFactory() != nullptr) QApplication::setWindowIcon(MainIconFactory()());
  FBoxIcon = SmallIcon(QApplication::windowIcon());
  FWakeReceiver = std::make_unique<TWakeReceiver>();
  WakeReceiver = FWakeReceiver.get();
  MainDispatcher = QAbstractEventDispatcher::instance();
  WakeUpPosted.store(false);
  FTerminated = false;
  SetWakeMainThread(&PostWakeUpMessage);
}

void TApplication::AddForm(TForm* Form, std::function<void()> ClearReference) {
  FForms.push_back(Form);
  FClearReferences.push_back(std::move(ClearReference));
  if (FMainForm == nullptr) FMainForm = Form;
}

bool TApplication::ShowMainFormWithRoom() {
  if (FMainForm == nullptr || FMainForm->isVisible()) return false;
  NeedQtRoom("no room to show the window");
  QtRoom.GiveBack();
  FMainForm->show();
  return true;
}

void TApplication::ShowMainForm() {
  if (ShowMainFormWithRoom()) ProcessMessages();
}

void TApplication::Run() {
  EnsureQt();
  ShowMainFormWithRoom();  // the loop handles what comes of it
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
  if (!FTerminated)
    Dispatcher()->processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
}

void TApplication::HandleException() noexcept {
  if (OnException) {
    try {
      OnException(std::current_exception());
    } catch (...) {
      WriteProgramErrorLine(CurrentMessage());
    }
    return;
  }
  const char* Message = CurrentMessage();
  WriteProgramErrorLine(Message);
  GiveBackBoxReserve();
  try {
    ShowErrorBox(Message);
  } catch (...) {
    WriteProgramErrorLine("cannot show the error box: ", CurrentMessage());
  }
  TakeBoxReserve();  // for the next error; if there is no room for it, the next box takes its
                     // chance
}

void TApplication::ShowErrorBox(const char* Message) {
  QMessageBox Box(QMessageBox::Critical, QGuiApplication::applicationDisplayName(),
                  QString::fromUtf8(Message), QMessageBox::Ok, FMainForm);
  Box.setWindowIcon(FBoxIcon);  // never falls back to the big application icon: see SmallIcon
  Box.exec();
}

void TApplication::ShutDown() {
  // Workers may still be queueing requests: make sure none of them reaches Qt from now on.
  SetWakeMainThread(nullptr);
  WakeReceiver = nullptr;
  MainDispatcher = nullptr;
  FDisplayWatch.reset();  // the connection it looks at goes with FQt
  GiveBackBoxReserve();
  FMainForm = nullptr;
  for (const auto& Clear : FClearReferences) Clear();
  FClearReferences.clear();
  for (auto It = FForms.rbegin(); It != FForms.rend(); ++It) delete *It;
  FForms.clear();
  FWakeReceiver.reset();
  FQt.reset();
}
