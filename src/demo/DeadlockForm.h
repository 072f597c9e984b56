// TForm1: the demonstration's one window, with its two buttons.
//
// The layout and the click bindings come from DeadlockForm.ui; the bindings name the handlers,
// which are looked up by name when the layout is loaded. Each handler starts ten thread pairs of
// its kind and returns at once, before any of their requests has run, keeping no reference to
// the threads. Main thread only, inside the message loop.
//
// A click on "TThread (Deadlocks)" may freeze the window for good; that is the demonstration.
// If a thread cannot be created, the exception leaves the handler (pairs already resumed run
// on) and the application object shows it; a target made in the same pass as a source that
// could not be made is freed first, so it is never left behind. Freeing it, never resumed, runs
// no request of the pairs already started inside the handler: they wait for the loop's pass.
#pragma once

#include <string>

#include "platform/forms/Button.h"
#include "platform/forms/Forms.h"
#include "ui_DeadlockForm.h"

namespace safesync {
class TThread;
}

class TForm1 : public TForm, public Ui::TForm1 {
  Q_OBJECT

 public:
  TForm1();  // loads the stored layout

  static constexpr int kPairsPerClick = 10;

 public slots:
  void btnDeadlockClick(TObject* Sender);
  void btnNoDeadlockClick(TObject* Sender);
};

// What the two handlers do, for any number of pairs: one click, numbered process-wide from 1
// (both buttons count); in one loop, make a target, make a source for it, name both ("plain
// click 2 pair 1 source"; the system thread as PairThreadSystemName says), resume the target,
// resume the source. The lab uses these for other pair counts.
void StartPlainPairs(int Count);
void StartSafePairs(int Count);

// The system thread's name (what gdb and top show, 15 bytes at most) of a pair's target or
// source: "c2p1 target", "c2p1 source", "c2p1 safe tgt", "c2p1 safe src". Where that does not
// fit, the role shrinks ("c100p10 safe t"; a plain pair's "c10000p10 tgt"), then a safe pair's
// kind goes ("c10000p10 tgt"), then the role is a letter ("c1000000p5000 t"), then loses its
// space ("c2147483647p10t"). The
// click and the pair always stay whole, so no two threads share a name while the two numbers have
// 12 digits between them: always, for the window's ten pairs a click and for the lab's bounds
// (1,000,000 clicks of 5,000 pairs at most). Beyond that the name is cut. Any thread.
std::string PairThreadSystemName(bool Safe, bool Source, int Click, int Pair);

// Told of every pair a click makes, on the main thread, once both threads are made and named
// and before either is resumed; if it raises, both are freed, unstarted, and the click fails
// with its error. The click handler is the one that knows which thread is which:
// whoever needs the pairs (the lab) takes them from here.
struct TPairMade {
  int Click;  // as numbered above
  int Pair;   // in its click, from 1
  bool Safe;  // made by "TSafeSyncThread (No Deadlock)"; false: by "TThread (Deadlocks)"
  const safesync::TThread* Target;
  const safesync::TThread* Source;
};
using TPairObserver = void (*)(const TPairMade& Pair);
// nullptr removes it. Main thread, while no click runs.
void SetPairObserver(TPairObserver Observer);

// The one window, filled in by Application->CreateForm.
extern TForm1* Form1;
