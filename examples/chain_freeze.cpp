// chain_freeze: a Qt window that freezes on purpose, the way SafeSynchronize cannot prevent, and
// explains its own freeze with the freeze watch (SafeSync::watch).
//
//   chain_freeze [--start] [--trace FILE]
//       --start        start the chain at once instead of waiting for the button
//       --trace FILE   trace the synchronize machinery and leave the trace up to the freeze in FILE
//                      (a Chrome trace event file: Perfetto's UI opens it)
//
// The chain: three safe threads, C0 -> C1 -> C2, each of whose methods on the main thread waits
// for the next one to end. C1's method runs first and waits for C2 (WaitFor on the main thread
// keeps running the queue meanwhile). While it waits, C0's request comes in and that wait runs
// it: C0's method now waits for C1. But C1 ends only once its method returns, its method is the
// frame below on the main thread's stack, and it returns only once its WaitFor(C2) does, which is
// stuck under C0's method. The gate of SafeSynchronize held: every request was alone in the queue
// and none was ever held in a batch. What freezes is the chain of waits itself.
//
// The freeze watch sees it after two seconds and writes the diagnosis to standard error: the main
// thread's frames, outermost first, and why the wait for C1 can never end. It also opens the
// explanation window, safesync-explain (installed with the programs; looked for next to this
// program, then on PATH), which says the same in words, draws the timeline and has "End the
// frozen program". The window itself stays frozen for good: `kill -QUIT <pid>` writes what each
// thread is doing (the program opted in), and "End the frozen program" or `kill <pid>` ends it.
#include <unistd.h>

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>

// [snippet: watch-includes]
#include <safesync/qt/SyncPump.h>
#include <safesync/safesync.h>
#include <safesync/watch/FreezeWatch.h>
// [/snippet: watch-includes]

using namespace safesync;
using namespace std::chrono_literals;

namespace {

// A one-way signal between the links, waited for at most a while: should the chain not freeze
// (it always does), nothing waits for ever.
class TSignal {
 public:
  void Set() {
    {
      std::lock_guard Guard(FLock);
      FSet = true;
    }
    FChanged.notify_all();
  }
  void WaitAtMost(std::chrono::milliseconds Limit) {
    std::unique_lock Guard(FLock);
    FChanged.wait_for(Guard, Limit, [this] { return FSet; });
  }

 private:
  std::mutex FLock;
  std::condition_variable FChanged;
  bool FSet = false;
};

constexpr auto kPatience = 10s;

// C0 and C1: a link whose method, on the main thread, says it has started and then waits there
// for the next link to end. It queues its request once Before is set (C0 waits for C1's method).
class TLink : public TSafeSyncThread {
 public:
  TLink(const char* Name, TThread* ANext, TSignal* ABefore, TSignal* AStarted)
      : TSafeSyncThread(true), Next(ANext), Before(ABefore), Started(AStarted) {
    SetName(Name);
  }

 protected:
  void Execute() override {
    if (Before != nullptr) Before->WaitAtMost(kPatience);
    SafeSynchronize([this] {
      Started->Set();
      (void)Next->WaitFor();  // C1: for C2, which ends soon; C0: for C1, which never can
    });
  }

 private:
  TThread* Next;
  TSignal* Before;
  TSignal* Started;
};

// C2: the last link; it ends once C0's method has started, so C1's wait for it runs C0's request.
class TLast : public TSafeSyncThread {
 public:
  explicit TLast(TSignal* AUntil) : TSafeSyncThread(true), Until(AUntil) { SetName("chain C2"); }

 protected:
  void Execute() override { Until->WaitAtMost(kPatience); }

 private:
  TSignal* Until;
};

class TChain {
 public:
  void Start() {
    std::printf(
        "chain_freeze: the chain C0 -> C1 -> C2 starts; the window will freeze. "
        "kill -QUIT %d writes what each thread does, kill %d ends it.\n",
        static_cast<int>(::getpid()), static_cast<int>(::getpid()));
    std::fflush(stdout);
    C2 = safesync::Start<TLast>(&C0Started);
    C1 = safesync::Start<TLink>("chain C1", C2.get(), nullptr, &C1Started);
    C0 = safesync::Start<TLink>("chain C0", C1.get(), &C1Started, &C0Started);
  }

 private:
  TSignal C1Started, C0Started;
  // Freed C0 first; a chain that froze is never freed (the program is killed).
  TThreadPtr<TLast> C2;
  TThreadPtr<TLink> C1, C0;
};

class TChainWindow : public QWidget {
 public:
  TChainWindow() {
    setWindowTitle("SafeSync chain freeze");
    auto* Layout = new QVBoxLayout(this);
    Layout->addWidget(
        new QLabel("Three safe threads whose methods on the main thread each wait\n"
                   "for the next: C0 -> C1 -> C2. The gate cannot prevent this.",
                   this));
    auto* Button = new QPushButton("Start the chain (freezes the window)", this);
    Layout->addWidget(Button);
    FButton = Button;
    connect(Button, &QPushButton::clicked, this, [this, Button] {
      Button->setEnabled(false);  // one chain
      FChain.Start();
    });
  }

  // The chain, as the button starts it.
  void StartChain() { FButton->click(); }

 private:
  QPushButton* FButton = nullptr;
  TChain FChain;
};

struct TOptions {
  bool Start = false;
  std::string TracePath;
  bool Ok = true;
};

TOptions ParseOptions(int Argc, char** Argv) {
  TOptions O;
  for (int I = 1; I < Argc; ++I) {
    if (std::strcmp(Argv[I], "--start") == 0) {
      O.Start = true;
    } else if (std::strcmp(Argv[I], "--trace") == 0 && I + 1 < Argc && *Argv[I + 1] != '\0') {
      O.TracePath = Argv[++I];
    } else {
      O.Ok = false;
    }
  }
  return O;
}

// [snippet: watch-callback]
// Runs on the watchdog's thread, once, after the diagnosis is on standard error: the main
// thread is frozen, so nothing here may wait for it.
void SayHowToEnd(const TFreezeReport& Report) {
  std::fprintf(stderr,
               "chain_freeze: frozen for good (%zu wait(s) that can never end)%s%s; "
               "kill %d ends it\n",
               Report.Diagnosis.Stuck.size(), Report.TraceWritten.empty() ? "" : "; trace in ",
               Report.TraceWritten.c_str(), static_cast<int>(::getpid()));
}
// [/snippet: watch-callback]

}  // namespace

int main(int Argc, char** Argv) {
  QApplication App(Argc, Argv);  // takes Qt's own options out of Argv
  const TOptions O = ParseOptions(Argc, Argv);
  if (!O.Ok) {
    std::fprintf(stderr, "usage: chain_freeze [--start] [--trace FILE]\n");
    return 2;
  }
  try {
    // [snippet: watch]
    // Made at start-up, before any thread: the watchdog, the diagnosis at a freeze (standard
    // error and SayHowToEnd), the trace, the dump on SIGQUIT and the explanation window (the
    // installed safesync-explain, whose "End the frozen program" ends this program), the last
    // two asked for here.
    TFreezeWatch Watch({.Watchdog = 2s,
                        .TracePath = O.TracePath,
                        .OnFreeze = &SayHowToEnd,
                        .DumpOnSigquit = true,
                        .ExplainWindow = true});
    InstallSyncPump();
    // [/snippet: watch]
    TChainWindow Window;
    Window.show();
    if (O.Start) QTimer::singleShot(0, &Window, [&Window] { Window.StartChain(); });
    return App.exec();
  } catch (const std::exception& E) {
    std::fprintf(stderr, "chain_freeze: %s\n", E.what());
    return 1;
  }
}
