#include "demo/DeadlockForm.h"

#include <string>

#include "demo/DemoThreads.h"
#include "demo/MainIcon.h"

using namespace safesync;

TForm1* Form1 = nullptr;

namespace {

// The program's icon goes with its window, the way a linked-in icon resource would: the
// application object picks it up when it comes up.
[[maybe_unused]] const bool kIconRegistered = (RegisterMainIcon(&MAINICON), true);

// Clicks so far, of either button; main thread only.
int ClickCount = 0;
TPairObserver PairObserver = nullptr;  // main thread only

// "plain click 2 pair 1 source", and for the system thread, "c2p1 source".
void NamePair(TThread& Target, TThread& Source, bool Safe, int Click, int Pair) {
  const std::string Where = "click " + std::to_string(Click) + " pair " + std::to_string(Pair);
  const char* Kind = Safe ? "safe " : "plain ";
  Target.SetName(Kind + Where + " target", PairThreadSystemName(Safe, false, Click, Pair));
  Source.SetName(Kind + Where + " source", PairThreadSystemName(Safe, true, Click, Pair));
}

// Makes a target, then a source holding it, both suspended, names them, and resumes the target
// and then the source. A target whose source cannot be made is freed (never resumed, so it runs
// nothing) before the error goes on; so are both when naming them or telling the observer fails.
template <class Target, class Source>
void StartPair(bool Safe, int Click, int Pair) {
  auto* ATarget = new Target(true);
  Source* ASource = nullptr;
  try {
    ASource = new Source(ATarget);
    NamePair(*ATarget, *ASource, Safe, Click, Pair);
    if (PairObserver != nullptr) PairObserver({Click, Pair, Safe, ATarget, ASource});
  } catch (...) {
    if (ASource != nullptr) ASource->Free();
    ATarget->Free();
    throw;
  }
  ATarget->Resume();
  ASource->Resume();
}

template <class Target, class Source>
void StartPairs(bool Safe, int Count) {
  const int Click = ++ClickCount;
  for (int I = 0; I < Count; ++I) StartPair<Target, Source>(Safe, Click, I + 1);
}

}  // namespace

std::string PairThreadSystemName(bool Safe, bool Source, int Click, int Pair) {
  constexpr std::size_t kMost = 15;  // what the system keeps of a thread's name
  // Appended, not "c" + a temporary string: GCC 12 at -O3 warns falsely (-Wrestrict) on that.
  std::string Where = "c";
  Where.append(std::to_string(Click)).append("p").append(std::to_string(Pair));
  // Longest first; each keeps the role apart, and the click and the pair end where the role
  // begins (a space, or a letter after the pair's last digit).
  const char* const Roles[][2] = {{Safe ? " safe tgt" : " target", Safe ? " safe src" : " source"},
                                  {Safe ? " safe t" : " tgt", Safe ? " safe s" : " src"},
                                  {" tgt", " src"},
                                  {" t", " s"},
                                  {"t", "s"}};
  for (const auto& Role : Roles)
    if (const std::string Name = Where + Role[Source]; Name.size() <= kMost) return Name;
  return (Where + Roles[4][Source]).substr(0, kMost);
}

TForm1::TForm1() { setupUi(this); }

void StartPlainPairs(int Count) { StartPairs<TTargetThread, TSourceThread>(false, Count); }

void StartSafePairs(int Count) { StartPairs<TSafeTargetThread, TSafeSourceThread>(true, Count); }

void SetPairObserver(TPairObserver Observer) { PairObserver = Observer; }

void TForm1::btnDeadlockClick(TObject* /*Sender*/) { StartPlainPairs(kPairsPerClick); }

void TForm1::btnNoDeadlockClick(TObject* /*Sender*/) { StartSafePairs(kPairsPerClick); }
