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

#include "platform/forms/Button.h"
#include "platform/forms/Forms.h"
#include "ui_DeadlockForm.h"

class TForm1 : public TForm, public Ui::TForm1 {
  Q_OBJECT

 public:
  TForm1();  // loads the stored layout

  static constexpr int kPairsPerClick = 10;

 public slots:
  void btnDeadlockClick(TObject* Sender);
  void btnNoDeadlockClick(TObject* Sender);
};

// What the two handlers do, for any number of pairs: in one loop, make a target, make a source
// for it, resume the target, resume the source. The lab uses these for other pair counts.
void StartPlainPairs(int Count);
void StartSafePairs(int Count);

// The one window, filled in by Application->CreateForm.
extern TForm1* Form1;
