// The application object, its message loop, and the window base class, on Qt 6 Widgets.
//
// `Application` is the one application object, made during start-up and never freed. Qt gives
// the windows and the event dispatcher; the loop over that dispatcher is ours, because it must
// service the synchronize queue the way the thread layer expects:
//   - when the null wake-up message posted by the WakeMainThread hook arrives, and
//   - on every idle turn (no event waiting): a turn whose pass ran something does not sleep;
//     otherwise the loop sleeps in the dispatcher until an event arrives.
// Without that servicing no worker's request would ever run.
//
// Everything here is main-thread only, except the WakeMainThread hook that workers call.
//
// An exception that leaves an event handler never crosses Qt's event dispatch: it is caught, its
// message written to standard error as one line "<program>: <message>" and then shown in an error
// box (or handed to OnException), and the window stays open. The line comes first, because the
// window may freeze right after (a click whose threads cannot all be made may still freeze it) and
// the box then never shows.
//
// The display: if Qt cannot open one at start-up, `Initialize` writes one line that says which
// (or that none is set), ending with `NoDisplayHint`, and ends the process with status 1. On the
// X11 platform a watcher thread ends the process, with one line and status 1, once the display
// connection is gone (the window was killed, or the server went away), also while the main thread
// is stuck: Qt notices a broken connection only on the main thread.
//
// Under an address-space limit: Qt's start-up (its fonts, through fontconfig) and a window's
// first showing (its first paint) allocate without checking, and crash when an allocation fails.
// So room for them (address space only) is put aside as the program starts, given back just
// before each and put aside again after Qt's start-up. When there is no room for it,
// `Initialize` or `ShowMainForm` ends the process with one line "<program>: out of memory: ..."
// and status 1.
//
// Order of use, from the main program:
//   Application->Initialize(); Application->MainFormOnTaskbar = true;
//   Application->CreateForm(Form1); Application->Run();
// `Run` returns when the main window has closed; by then the wake-up hook is cleared and every
// window and the Qt application object are gone, so threads still running or blocked at exit
// touch nothing of Qt. A later `Initialize` starts afresh (tests do that).
#pragma once

#include <QIcon>
#include <QObject>
#include <QWidget>
#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class QApplication;
class QCloseEvent;
class TDisplayWatch;

// The root of the objects an event handler names as its Sender.
using TObject = QObject;

// A window whose layout comes from a stored Qt Designer form.
class TForm : public QWidget {
  Q_OBJECT
  // The font's height in pixels; negative, as stored layouts write it, means character height.
  Q_PROPERTY(int FontHeight READ FontHeight WRITE SetFontHeight)

 public:
  explicit TForm(QWidget* Parent = nullptr);

  int FontHeight() const;
  void SetFontHeight(int Height);

 protected:
  void closeEvent(QCloseEvent* Event) override;
};

// The program's icon, supplied by the program (the way a linked-in icon resource would be).
using TIconFactory = QIcon (*)();
void RegisterMainIcon(TIconFactory Factory);

class TApplication {
 public:
  TApplication();
  ~TApplication();
  TApplication(const TApplication&) = delete;
  TApplication& operator=(const TApplication&) = delete;

  // Makes the Qt application object, if there is none, and sets the WakeMainThread hook. Does not
  // return if no display can be opened (above).
  void Initialize();

  // Ends the line written when no display can be opened: where else to look. Set before
  // Initialize.
  std::string NoDisplayHint;

  // Kept for the look of the main program: on X11 the main window always owns its taskbar
  // entry, so this has no effect.
  bool MainFormOnTaskbar = false;

  // Makes a window of class F, stores it in Reference, and makes the first one the main window.
  template <class F>
  void CreateForm(F*& Reference);

  // Shows the main window, with the room kept for it (above), and handles the events that come
  // of it (on the offscreen platform, its first paint). Once only; Run shows the main window the
  // same way, if nobody has, and leaves the events to its loop.
  void ShowMainForm();

  // Shows the main window and runs the message loop until it closes; then tears down (above).
  void Run();

  // Ends Run at its next turn. Main thread.
  void Terminate();
  bool Terminated() const { return FTerminated; }

  // One turn of the loop: processes waiting events or, when there are none, makes an idle turn
  // (a servicing pass, then a sleep in the dispatcher if the pass ran nothing).
  void HandleMessage();
  // Processes the events that are waiting, without an idle turn and without sleeping.
  void ProcessMessages();

  // Writes the message of the exception being handled to standard error, then shows it in an
  // error box. Call inside a catch. Never fails: what it cannot show (out of memory, say) it
  // writes to standard error instead, and the window stays.
  void HandleException() noexcept;
  // Where an exception that leaves an event handler goes instead of the error box: for a
  // program that has nobody to press OK (the headless lab). Main thread.
  std::function<void(std::exception_ptr)> OnException;

  TForm* MainForm() const { return FMainForm; }

  // How many times the loop has come round: a heartbeat that other threads may read.
  unsigned long LoopTurns() const { return FLoopTurns.load(std::memory_order_relaxed); }

 private:
  void EnsureQt();
  bool ShowMainFormWithRoom();  // false: nothing to show
  void AddForm(TForm* Form, std::function<void()> ClearReference);
  void Idle();
  void ShutDown();
  void ShowErrorBox(const char* Message);

  std::unique_ptr<QApplication> FQt;
  std::unique_ptr<TDisplayWatch>
      FDisplayWatch;  // X11 only; goes before FQt, which owns the connection
  QIcon FBoxIcon;     // the error box's small window icon, made while memory is plentiful
  std::unique_ptr<QObject> FWakeReceiver;
  std::vector<QWidget*> FForms;
  std::vector<std::function<void()>> FClearReferences;  // so no reference outlives its form
  TForm* FMainForm = nullptr;
  bool FTerminated = false;
  std::atomic<unsigned long> FLoopTurns{0};
};

extern TApplication* Application;

template <class F>
void TApplication::CreateForm(F*& Reference) {
  EnsureQt();
  Reference = new F;
  AddForm(Reference, [&Reference] { Reference = nullptr; });
}
