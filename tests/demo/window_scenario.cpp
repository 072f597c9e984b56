// window_scenario creation-failure|no-memory-left|exit-while-running|qt-thread-fails|
//                 show-with-no-room
//
// creation-failure: clicks "TSafeSyncThread (No Deadlock)" with the address space
// limited so that a source thread cannot be created, in a process of its own. Reports what the
// error box said, whether the window stayed open, and how many threads were left behind.
// no-memory-left: the same click with no address space left at all, so that not even the first
// thread can be made, and the error box must be built in what the application object keeps aside.
// Reports the same, but the threads.
// qt-thread-fails: a thread of Qt's own started with no address space left; the program must end
// in one line, with status 1.
// show-with-no-room: the window's first showing with no address space left: it must show.
#include <malloc.h>
#include <sys/resource.h>

#include <QApplication>
#include <QMessageBox>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "demo/DeadlockForm.h"
#include "demo/DemoThreads.h"
#include "platform/threads/TestingHooks.h"

using namespace safesync;

namespace {

long VirtualSize() {
  std::ifstream Status("/proc/self/status");
  std::string Key;
  long Kb = 0;
  while (Status >> Key) {
    if (Key == "VmSize:") {
      Status >> Kb;
      return Kb * 1024;
    }
    Status.ignore(1 << 16, '\n');
  }
  return -1;
}

rlimit Unlimited{};

// The limit is for thread creation only. A thread costs little more than its small stack, so
// half a thread of room leaves none for the error box to map and paint in: the limit goes as
// the target of the pair whose source could not be made is freed, right after the failure.
std::atomic<bool> LimitLifted{false};
void LiftLimitOnFirstFree(const TThread*, testing_internal::TThreadEvent Event) {
  if (Event != testing_internal::TThreadEvent::Freed || LimitLifted.exchange(true)) return;
  setrlimit(RLIMIT_AS, &Unlimited);
}

// Leaves room for exactly `Threads` more system threads, plus half of one, until the first
// thread is freed.
void LimitAddressSpaceTo(int Threads) {
  // Keep a big heap mapped, so the error box can be built without growing the address space.
  mallopt(M_ARENA_MAX, 1);  // no per-thread heaps: a thread then costs just its stack
  mallopt(M_MMAP_THRESHOLD, 256 << 20);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  std::free(std::malloc(64 << 20));

  // The cost of one thread, measured; its stack then waits in the thread library's cache, where
  // the next thread picks it up, so count that one as free.
  const long Start = VirtualSize();
  (new TSafeTargetThread(true))->Free();
  const long PerThread = VirtualSize() - Start;
  const long Limit = VirtualSize() + (Threads - 1) * PerThread + PerThread / 2;
  getrlimit(RLIMIT_AS, &Unlimited);
  const rlimit Rl{static_cast<rlim_t>(Limit), Unlimited.rlim_max};
  // For the rest of the process; no thread exists yet.
  [[maybe_unused]] static const auto* const Observer =
      new testing_internal::TScopedThreadObserver(&LiftLimitOnFirstFree);
  setrlimit(RLIMIT_AS, &Rl);
}

}  // namespace

// Both buttons clicked and the window closed in the same turn: the process must then end
// cleanly while twenty pairs are still running or blocked.
int ExitWhileRunning() {
  Application->Initialize();
  Application->CreateForm(Form1);
  QTimer::singleShot(0, [] {
    QTest::mouseClick(Form1->btnNoDeadlock, Qt::LeftButton);
    QTest::mouseClick(Form1->btnDeadlock, Qt::LeftButton);
    Form1->close();
  });
  Application->Run();
  std::printf("run returned with %ld threads still alive\n",
              TThread::Counts().Created - TThread::Counts().Freed);
  std::fflush(stdout);
  return 0;
}

// Leaves no address space at all: the soft limit is what is mapped now. The hard limit stays, so
// the returned limit can be put back.
rlimit LimitAddressSpaceToNothing() {
  rlimit Old{};
  getrlimit(RLIMIT_AS, &Old);
  const rlimit None{static_cast<rlim_t>(VirtualSize()), Old.rlim_max};
  setrlimit(RLIMIT_AS, &None);
  return Old;
}

// Answers the error box when it shows, and reports what it said. True once seen.
bool AnswerErrorBox() {
  auto* Box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
  if (Box == nullptr) return false;
  std::printf("error box: %s\n", Box->text().toStdString().c_str());
  std::fflush(stdout);
  Box->accept();
  return true;
}

int CreationFailure() {
  Application->Initialize();
  Application->CreateForm(Form1);

  bool BoxSeen = false;
  const auto GiveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The click runs inside a timer of its own: Qt never fires a timer again while its handler
  // runs, and the error box's loop runs inside this one.
  QTimer::singleShot(0, [] {
    LimitAddressSpaceTo(3);  // target 1, source 1, target 2: source 2 fails
    const long Before = TThread::Counts().Created;
    QTest::mouseClick(Form1->btnNoDeadlock, Qt::LeftButton);  // returns once the box is closed
    const long Made = TThread::Counts().Created - Before;
    std::printf("window open after the box: %s\n", Form1->isVisible() ? "yes" : "no");
    std::printf("source creation failed: %s (%ld threads made)\n", Made % 2 == 1 ? "yes" : "no",
                Made);
    std::fflush(stdout);
  });
  QTimer Watch;
  QObject::connect(&Watch, &QTimer::timeout, [&] {
    if (AnswerErrorBox()) {
      BoxSeen = true;
      return;
    }
    const auto Counts = TThread::Counts();
    const bool AllGone = Counts.Created == Counts.Freed && Counts.Created == Counts.Ended;
    if (BoxSeen && (AllGone || std::chrono::steady_clock::now() > GiveUp)) {
      std::printf("threads left: %ld\n", Counts.Created - Counts.Freed);
      std::fflush(stdout);
      Form1->close();
    }
  });
  Watch.start(5);
  Application->Run();
  return BoxSeen ? 0 : 1;
}

int NoMemoryLeft() {
  Application->Initialize();
  Application->CreateForm(Form1);
  bool BoxSeen = false;
  QTimer::singleShot(0, [] {
    const rlimit Old = LimitAddressSpaceToNothing();
    QTest::mouseClick(Form1->btnNoDeadlock, Qt::LeftButton);  // returns once the box is closed
    setrlimit(RLIMIT_AS, &Old);
    std::printf("window open after the box: %s\n", Form1->isVisible() ? "yes" : "no");
    std::fflush(stdout);
    Form1->close();
  });
  QTimer Watch;
  QObject::connect(&Watch, &QTimer::timeout, [&] { BoxSeen |= AnswerErrorBox(); });
  Watch.start(5);
  Application->Run();
  std::printf("box shown: %s\n", BoxSeen ? "yes" : "no");
  std::fflush(stdout);
  return 0;
}

// A thread of Qt's own that cannot start: Qt only warns, and whatever waits for that thread
// (the accessibility bridge's D-Bus connection, for one) would wait for ever.
int QtThreadFails() {
  Application->Initialize();
  Application->CreateForm(Form1);
  QTimer::singleShot(0, [] {
    LimitAddressSpaceToNothing();  // no room for the thread's stack
    QThread* Thread = QThread::create([] {});
    Thread->start();
    std::printf("Qt's thread failed to start and the program went on\n");
    std::fflush(stdout);
    std::_Exit(0);
  });
  Application->Run();
  return 0;
}

// The window shown for the first time with no address space left but the room the application
// object keeps for it: its first paint allocates without checking.
int ShowWithNoRoom() {
  Application->Initialize();
  Application->CreateForm(Form1);
  // No address space, and the heap's free room taken too, so that the paint's allocations fail.
  std::vector<void*> Taken;
  Taken.reserve(1 << 21);
  const rlimit Old = LimitAddressSpaceToNothing();
  for (std::size_t Size : {64u << 10, 4u << 10, 64u})
    while (Taken.size() < Taken.capacity())
      if (void* Block = std::malloc(Size)) {
        Taken.push_back(Block);
      } else {
        break;
      }
  Application->ShowMainForm();
  setrlimit(RLIMIT_AS, &Old);
  for (void* Block : Taken) std::free(Block);
  std::printf("window shown: %s\n", Form1->isVisible() ? "yes" : "no");
  std::fflush(stdout);
  std::_Exit(0);
}

int main(int Argc, char** Argv) {
  const std::string Mode = Argc == 2 ? Argv[1] : "";
  if (Mode == "show-with-no-room") return ShowWithNoRoom();
  if (Mode == "qt-thread-fails") return QtThreadFails();
  if (Mode == "creation-failure") return CreationFailure();
  if (Mode == "no-memory-left") return NoMemoryLeft();
  if (Mode == "exit-while-running") return ExitWhileRunning();
  std::fprintf(stderr,
               "usage: window_scenario creation-failure|no-memory-left|exit-while-running|"
               "qt-thread-fails|show-with-no-room\n");
  return 2;
}
