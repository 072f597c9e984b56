// One worker, one request at a time, the main thread in the real message loop (Application->Run
// over Qt's dispatcher, the demonstration's window shown); next to what a Qt program would do
// instead: QMetaObject::invokeMethod with Qt::BlockingQueuedConnection from a std::thread into
// QApplication::exec, a window shown likewise.
//
// One loop per benchmark run; each batch is one worker thread that times itself and then hands
// the main thread the next step.
#include <QApplication>
#include <QMetaObject>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <thread>

#include "Harness.h"
#include "demo/DeadlockForm.h"
#include "safesync/SafeSyncThread.h"

using namespace safesync;

namespace bench {
namespace {

// Makes `Count` requests in a row, then runs `Then` on the main thread (through the plain
// Synchronize, untimed) and frees itself.
class TLoopBatch : public TEmptyRequests {
 public:
  TLoopBatch(long Count, bool Safe, std::function<void(double Elapsed)> Then)
      : TEmptyRequests(Safe), FCount(Count), FThen(std::move(Then)) {}

  void RunThen() { FThen(FElapsed); }

 protected:
  void Execute() override {
    FreeOnTerminate = true;
    FElapsed = MakeEmptyRequests(FCount);
    Synchronize(TThreadMethod::Bind<&TLoopBatch::RunThen>(this));
  }

 private:
  long FCount;
  std::function<void(double)> FThen;
  double FElapsed = 0;
};

// Main thread, inside the loop: starts the next batch, or ends the loop.
void NextLoopBatch(benchmark::State& State, bool Safe) {
  const long Batch = Sizes().LoopBatch;
  if (!State.KeepRunningBatch(Batch)) {
    Application->Terminate();
    return;
  }
  (new TLoopBatch(Batch, Safe, [&State, Safe](double Elapsed) {
    State.SetIterationTime(Elapsed);
    NextLoopBatch(State, Safe);
  }))->Resume();
}

void RoundTripLoop(benchmark::State& State, bool Safe) {
  RunWindowLoop([&State, Safe] { NextLoopBatch(State, Safe); });
}

// Qt's own way, the same shape.
void QtBlockingQueued(benchmark::State& State) {
  static int Argc = 1;
  static char Name[] = "deadlock-bench";
  static char* Argv[] = {Name, nullptr};
  QApplication App(Argc, Argv);
  QWidget Window;
  Window.resize(643, 341);
  Window.show();
  QObject Receiver;
  std::thread Worker;
  const long Batch = Sizes().LoopBatch;
  std::function<void()> Next = [&] {
    if (Worker.joinable()) Worker.join();  // it has posted this call as its last act
    if (!State.KeepRunningBatch(Batch)) {
      QCoreApplication::quit();
      return;
    }
    Worker = std::thread([&] {
      const auto Start = Clock::now();
      for (long I = 0; I < Batch; ++I)
        QMetaObject::invokeMethod(&Receiver, &Nothing, Qt::BlockingQueuedConnection);
      const double Elapsed = Seconds(Clock::now() - Start);
      QMetaObject::invokeMethod(
          &Receiver,
          [&, Elapsed] {
            State.SetIterationTime(Elapsed);
            Next();
          },
          Qt::QueuedConnection);
    });
  };
  QTimer::singleShot(0, &Receiver, Next);
  QApplication::exec();
  if (Worker.joinable()) Worker.join();
}

}  // namespace

void RegisterLoopRoundTrips() {
  Register("rt/qt/BlockingQueuedConnection", QtBlockingQueued);
  Register("rt/loop/Synchronize", [](benchmark::State& S) { RoundTripLoop(S, false); });
  Register("rt/loop/SafeSynchronize", [](benchmark::State& S) { RoundTripLoop(S, true); });
}

}  // namespace bench
