// pair_scenario: one demo pair whose two requests reach the main thread in an arranged order,
// serviced by one pass. Run in a child process: the plain pair with its source's request ahead
// of its target's freezes the main thread for good, which only a watchdog outside can observe.
//
//   pair_scenario plain|safe source-first|target-first
//
// Prints "arranged" once the requests stand as asked, "pass ended" when the pass returns, and
// "pair ended" once both threads are freed; exits 0 then, 2 on bad usage, 3 if the order could
// not be arranged.
#include <chrono>
#include <cstdio>
#include <string>

#include "demo/DemoThreads.h"
#include "safesync/SyncQueue.h"

using namespace safesync;

namespace {

using namespace std::chrono_literals;
constexpr auto kArrangeDeadline = 10s;

void Say(const char* Line) {
  std::printf("%s\n", Line);
  std::fflush(stdout);
}

// Resumes `First`, waits until its request is queued, then resumes `Second`; with the plain
// pair, waits for the second request too, so both stand in one batch in that order.
bool Arrange(TThread* First, TThread* Second, bool WaitForSecond) {
  First->Resume();
  if (!WaitUntilQueued(1, kArrangeDeadline)) return false;
  Second->Resume();
  return !WaitForSecond || WaitUntilQueued(2, kArrangeDeadline);
}

template <class Target, class Source>
int Run(bool SourceFirst, bool Plain) {
  const long FreedBefore = TThread::Counts().Freed;
  auto* ATarget = new Target(true);
  auto* ASource = new Source(ATarget);
  const bool Arranged =
      SourceFirst ? Arrange(ASource, ATarget, Plain) : Arrange(ATarget, ASource, Plain);
  if (!Arranged) return 3;
  Say("arranged");
  (void)CheckSynchronize();
  Say("pass ended");
  // The source frees itself as it ends, after the pass: service until both objects are gone.
  while (TThread::Counts().Freed - FreedBefore < 2) {
    if (!CheckSynchronize()) WaitForSyncEvent(10ms);
  }
  Say("pair ended");
  return 0;
}

}  // namespace

int main(int Argc, char** Argv) {
  const std::string Kind = Argc == 3 ? Argv[1] : "";
  const std::string Order = Argc == 3 ? Argv[2] : "";
  if ((Kind != "plain" && Kind != "safe") || (Order != "source-first" && Order != "target-first")) {
    std::fprintf(stderr, "usage: pair_scenario plain|safe source-first|target-first\n");
    return 2;
  }
  const bool SourceFirst = Order == "source-first";
  if (Kind == "plain") return Run<TTargetThread, TSourceThread>(SourceFirst, true);
  return Run<TSafeTargetThread, TSafeSourceThread>(SourceFirst, false);
}
