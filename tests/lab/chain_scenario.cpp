// chain_scenario: a chain of three TSafeSyncThreads, C0's method waits for C1 and C1's method
// waits for C2, arranged so that C1's request runs first and C0's request then runs inside C1's
// WaitFor(C2). C0's WaitFor(C1) then waits for a thread whose own method is the frame below it
// on the main thread's stack, for good. The lab's watchdog watches the main thread; when it
// calls the freeze, the scenario prints the diagnosis as JSON on one line, then its text, and
// exits 3. Exits 1 if the watchdog has said nothing after 30 s. Run in a child process.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "safesync/SafeSyncThread.h"
#include "safesync/SyncQueue.h"
#include "watch/Watchdog.h"

using namespace safesync;

namespace {

using namespace std::chrono_literals;

// A TSafeSyncThread that runs one method on the main thread, with SafeSynchronize.
class TChainThread : public TSafeSyncThread {
 public:
  explicit TChainThread(const char* Name) : TSafeSyncThread(true), FName(Name) {}
  std::function<void()> OnMain = [] {};
  const char* Name() const { return FName; }
  void RunOnMain() { OnMain(); }

 protected:
  void Execute() override { SafeSynchronize(TThreadMethod::Bind<&TChainThread::RunOnMain>(this)); }

 private:
  const char* FName;
};

std::atomic<unsigned long> Turns{0};

}  // namespace

int main() {
  auto* C0 = new TChainThread("C0");
  auto* C1 = new TChainThread("C1");
  auto* C2 = new TChainThread("C2");
  // C1's method starts first (it is the only request at first). It lets C0 go, whose request
  // can only queue now that the gate is open, and waits for C2, which nobody has started yet:
  // so the pass inside that WaitFor runs C0's request. C0's method starts C2 (which ends) and
  // waits for C1, whose own method is the frame below.
  C1->OnMain = [&] {
    C0->Resume();
    (void)C2->WaitFor();
  };
  C0->OnMain = [&] {
    C2->Resume();
    (void)C1->WaitFor();
  };
  const auto Name = [&](const TThread* T) -> std::string {
    for (const TChainThread* C : {C0, C1, C2})
      if (T == C) return C->Name();
    return "an unknown thread";
  };
  TWatchdog Watchdog(
      200ms, [] { return Turns.load(); },
      [&](const TFreezeDiagnosis& D) {
        std::printf("%s\n%s", FreezeJson(D, Name).dump().c_str(), DescribeFreeze(D, Name).c_str());
        std::fflush(stdout);
        std::_Exit(3);
      });
  C1->Resume();
  const auto GiveUp = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < GiveUp) {  // the main loop: a turn, then a pass
    ++Turns;
    if (!CheckSynchronize()) WaitForSyncEvent(10ms);
  }
  std::printf("the watchdog said nothing\n");
  return 1;
}
