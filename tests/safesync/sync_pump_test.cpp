// InstallSyncPump: a Qt program that makes that one call after its application object runs its
// workers' requests from the Qt loop; requests queued before the call run too; the pump ends
// with the application object and a new one can be installed with the next. Every loop here has
// a deadline: a timer that leaves the loop with a code that fails the test.
#include <gtest/gtest.h>

#include <QApplication>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "safesync/Exceptions.h"
#include "safesync/MainThread.h"
#include "safesync/OwnedThread.h"
#include "safesync/SafeSyncThread.h"
#include "safesync/SyncQueue.h"
#include "safesync/qt/SyncPump.h"

using namespace safesync;
using namespace std::chrono_literals;

namespace {

constexpr auto kDeadline = 10s;
constexpr int kMissedDeadline = 99;

int QtArgc = 1;
char QtName[] = "sync_pump_test";
char* QtArgv[] = {QtName, nullptr};

class TWorker : public TSafeSyncThread {
 public:
  explicit TWorker(std::function<void(TWorker&)> Body)
      : TSafeSyncThread(true), FBody(std::move(Body)) {}
  using TSafeSyncThread::SafeSynchronize;
  using TSafeSyncThread::Synchronize;

 protected:
  void Execute() override { FBody(*this); }

 private:
  std::function<void(TWorker&)> FBody;
};

// Runs the Qt loop until something leaves it, or the deadline passes; the loop's exit code.
int RunLoop() {
  QTimer::singleShot(kDeadline, [] { QCoreApplication::exit(kMissedDeadline); });
  return QApplication::exec();
}

// Waits, bounded, until `Done` holds; whether it did.
bool Eventually(const std::function<bool()>& Done) {
  const auto Until = std::chrono::steady_clock::now() + kDeadline;
  while (!Done()) {
    if (std::chrono::steady_clock::now() > Until) return false;
    std::this_thread::yield();
  }
  return true;
}

// Whether the caller runs on the main thread inside the Qt loop, not in a WaitFor after it.
bool InQtLoop() { return IsMainThread() && QThread::currentThread()->loopLevel() == 1; }

TEST(SyncPump, AQtProgramWithOnlyThatCallRunsItsWorkersRequests) {
  QApplication App(QtArgc, QtArgv);
  InstallSyncPump();
  int InLoop = 0;
  auto Worker = Start<TWorker>([&](TWorker& Self) {
    Self.Synchronize([&] { InLoop += InQtLoop(); });
    const int Got = Self.SafeSynchronize([&] { return InLoop + InQtLoop(); });
    Self.SafeSynchronize([Got] { QCoreApplication::exit(Got == 2 ? 0 : 1); });
  });
  EXPECT_EQ(RunLoop(), 0) << "99: the loop ran no request before the deadline; 1: a request "
                             "ran outside the Qt loop";
  EXPECT_EQ(Worker->WaitFor(), 0);
  EXPECT_FALSE(Worker->FatalException);
}

TEST(SyncPump, ARequestQueuedBeforeTheCallRunsOnceTheLoopRuns) {
  QApplication App(QtArgc, QtArgv);
  auto Worker = Start<TWorker>(
      [](TWorker& Self) { Self.Synchronize([] { QCoreApplication::exit(InQtLoop() ? 0 : 1); }); });
  ASSERT_TRUE(WaitUntilQueued(1, kDeadline));
  InstallSyncPump();
  InstallSyncPump();  // a second call changes nothing
  EXPECT_EQ(RunLoop(), 0);
}

// The first application's pump is gone with it: a request queued then touches nothing of Qt
// (under the address sanitizer, an event posted to the freed pump would be caught), and the
// pump the next application installs runs it.
TEST(SyncPump, ThePumpEndsWithItsApplicationAndTheNextOneInstallsAnew) {
  auto App = std::make_unique<QApplication>(QtArgc, QtArgv);
  InstallSyncPump();
  std::atomic<bool> Asked{false};
  auto Worker = Start<TWorker>([&](TWorker& Self) {
    Self.Synchronize([] { QCoreApplication::exit(0); });
    if (!Eventually([&] { return Asked.load(); })) return;
    Self.Synchronize([] { QCoreApplication::exit(InQtLoop() ? 0 : 1); });
  });
  EXPECT_EQ(RunLoop(), 0);
  App.reset();
  Asked = true;
  ASSERT_TRUE(WaitUntilQueued(1, kDeadline));
  App = std::make_unique<QApplication>(QtArgc, QtArgv);
  InstallSyncPump();
  EXPECT_EQ(RunLoop(), 0);
}

TEST(SyncPump, ItIsRefusedWithoutAnApplicationOrOffTheMainThread) {
  try {
    InstallSyncPump();
    ADD_FAILURE() << "installed without an application object";
  } catch (const EThread& E) {
    EXPECT_NE(std::string(E.what()).find("make the QApplication first"), std::string::npos);
  }
  QApplication App(QtArgc, QtArgv);
  std::string Message;
  std::thread Other([&] {
    try {
      InstallSyncPump();
    } catch (const EThread& E) {
      Message = E.what();
    }
  });
  Other.join();
  EXPECT_NE(Message.find("off the main thread"), std::string::npos) << Message;
}

}  // namespace
