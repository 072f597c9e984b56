// One worker, one request at a time, the main thread in the real message loop (Application->Run
// over Qt's dispatcher, the demonstration's window shown); next to what a Qt program would do
// instead: QMetaObject::invokeMethod with Qt::BlockingQueuedConnection from a std::thread into
// QApplication::exec, a window shown likewise, whose worker sleeps at once; and a Qt hand-over
// whose worker waits as ours does: the call posted with Qt::QueuedConnection, the worker then
// waiting for its answer with the queue's own wait (SameWait.h). All three on the same two cores,
// the main thread on the first, the worker on the second (TCorePair).
//
// One loop per benchmark run; each batch is one worker thread that times itself and then hands
// the main thread the next step.
#include <QApplication>
#include <QMetaObject>
#include <QTimer>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <thread>

#include "Harness.h"
#include "SameWait.h"
#include "demo/DeadlockForm.h"
#include "safesync/SafeSyncThread.h"

using namespace safesync;

namespace bench {
namespace {

// Makes `Count` requests in a row, then runs `Then` on the main thread (through the plain
// Synchronize, untimed) and frees itself.
class TLoopBatch : public TEmptyRequests {
 public:
  TLoopBatch(long Count, bool Safe, TCorePair& Cores, std::function<void(double Elapsed)> Then)
      : TEmptyRequests(Safe), FCount(Count), FCores(Cores), FThen(std::move(Then)) {}

  void RunThen() { FThen(FElapsed); }

 protected:
  void Execute() override {
    FreeOnTerminate = true;
    FCores.PinWorker();
    FElapsed = MakeEmptyRequests(FCount);
    FCores.NoteWorker();
    Synchronize(TThreadMethod::Bind<&TLoopBatch::RunThen>(this));
  }

 private:
  long FCount;
  TCorePair& FCores;
  std::function<void(double)> FThen;
  double FElapsed = 0;
};

// Main thread, inside the loop: starts the next batch, or ends the loop.
void NextLoopBatch(benchmark::State& State, bool Safe, TCorePair& Cores) {
  const long Batch = Sizes().LoopBatch;
  if (!State.KeepRunningBatch(Batch)) {
    Application->Terminate();
    return;
  }
  (new TLoopBatch(Batch, Safe, Cores, [&State, Safe, &Cores](double Elapsed) {
    Cores.NoteMain();
    State.SetIterationTime(Elapsed);
    NextLoopBatch(State, Safe, Cores);
  }))->Resume();
}

void RoundTripLoop(benchmark::State& State, bool Safe) {
  TCorePair Cores;
  RunWindowLoop([&State, Safe, &Cores] { NextLoopBatch(State, Safe, Cores); });
  Cores.Report(State);
}

// One request of a Qt hand-over, from a std::thread into QApplication::exec: Qt's blocking
// invoke, whose worker sleeps on a semaphore at once, or a queued call whose worker then waits
// with the queue's own wait.
void QtBlockingRequest(QObject& Receiver, TWaitWord& /*Answered*/, std::uint32_t /*Round*/) {
  QMetaObject::invokeMethod(&Receiver, &Nothing, Qt::BlockingQueuedConnection);
}

void QtQueuedRequestSameWait(QObject& Receiver, TWaitWord& Answered, std::uint32_t Round) {
  QMetaObject::invokeMethod(
      &Receiver,
      [&Answered, Round] {
        Nothing();
        SignalAnnounced(Answered, Round);
      },
      Qt::QueuedConnection);
  WaitAsQueueWorker(Answered, Round);
}

// Qt's own way, the same shape as the loop's round trip: batches of requests from a worker
// thread, the main thread in QApplication::exec with a window shown.
template <void (*Request)(QObject&, TWaitWord&, std::uint32_t)>
void QtRoundTrip(benchmark::State& State) {
  static int Argc = 1;
  static char Name[] = "deadlock-bench";
  static char* Argv[] = {Name, nullptr};
  TCorePair Cores;
  QApplication App(Argc, Argv);
  QWidget Window;
  Window.resize(643, 341);
  Window.show();
  QObject Receiver;
  std::thread Worker;
  TWaitWord Answered;
  const long Batch = Sizes().LoopBatch;
  std::function<void()> Next = [&] {
    if (Worker.joinable()) Worker.join();  // it has posted this call as its last act
    if (!State.KeepRunningBatch(Batch)) {
      QCoreApplication::quit();
      return;
    }
    Worker = std::thread([&] {
      Cores.PinWorker();
      Answered.Value.store(0, std::memory_order_relaxed);  // the main thread waits for the join
      const auto Start = Clock::now();
      for (std::uint32_t I = 1; I <= static_cast<std::uint32_t>(Batch); ++I)
        Request(Receiver, Answered, I);
      const double Elapsed = Seconds(Clock::now() - Start);
      Cores.NoteWorker();
      QMetaObject::invokeMethod(
          &Receiver,
          [&, Elapsed] {
            Cores.NoteMain();
            State.SetIterationTime(Elapsed);
            Next();
          },
          Qt::QueuedConnection);
    });
  };
  QTimer::singleShot(0, &Receiver, Next);
  QApplication::exec();
  if (Worker.joinable()) Worker.join();
  Cores.Report(State);
}

}  // namespace

void RegisterLoopRoundTrips() {
  Register("rt/qt/BlockingQueuedConnection", QtRoundTrip<&QtBlockingRequest>);
  Register("rt/qt/QueuedConnection_samewait", QtRoundTrip<&QtQueuedRequestSameWait>);
  Register("rt/loop/Synchronize", [](benchmark::State& S) { RoundTripLoop(S, false); });
  Register("rt/loop/SafeSynchronize", [](benchmark::State& S) { RoundTripLoop(S, true); });
}

}  // namespace bench
