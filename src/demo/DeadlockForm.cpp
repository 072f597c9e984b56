#include "demo/DeadlockForm.h"

#include "demo/DemoThreads.h"
#include "demo/MainIcon.h"

TForm1* Form1 = nullptr;

namespace {

// The program's icon goes with its window, the way a linked-in icon resource would: the
// application object picks it up when it comes up.
[[maybe_unused]] const bool kIconRegistered = (RegisterMainIcon(&MAINICON), true);

// Makes a target, then a source holding it, both suspended, and resumes the target and then the
// source. A target whose source cannot be made is freed (never resumed, so it runs nothing)
// before the error goes on.
template <class Target, class Source>
void StartPair() {
  auto* ATarget = new Target(true);
  Source* ASource = nullptr;
  try {
    ASource = new Source(ATarget);
  } catch (...) {
    ATarget->Free();
    throw;
  }
  ATarget->Resume();
  ASource->Resume();
}

}  // namespace

TForm1::TForm1() { setupUi(this); }

void StartPlainPairs(int Count) {
  for (int I = 0; I < Count; ++I) StartPair<TTargetThread, TSourceThread>();
}

void StartSafePairs(int Count) {
  for (int I = 0; I < Count; ++I) StartPair<TSafeTargetThread, TSafeSourceThread>();
}

void TForm1::btnDeadlockClick(TObject* /*Sender*/) { StartPlainPairs(kPairsPerClick); }

void TForm1::btnNoDeadlockClick(TObject* /*Sender*/) { StartSafePairs(kPairsPerClick); }
