// A program of one's own on TSafeSyncThread, the shape that freezes with the plain Synchronize:
// pairs of workers where the source has the main thread wait for its target, while the target
// has methods of its own run on the main thread. Each source also has a lambda raise on the main
// thread and catches it in its own Execute. The main thread runs passes with CheckSynchronize
// until every pair has ended, then waits for each source with WaitFor.
//
// Exit status 0 when every check held, 1 otherwise. A freeze would keep the main thread inside a
// pass for good; the test that runs this program has a time-out for that.
#include <safesync/safesync.h>

#include <chrono>
#include <cstdio>
#include <vector>

using namespace safesync;

namespace {

constexpr int kPairs = 20;
constexpr int kStepsPerTarget = 5;

int Failures = 0;    // main thread only
int PairsEnded = 0;  // main thread only

void Check(bool Ok, const char* What) {
  if (!Ok) {
    std::fprintf(stderr, "consumer: %s\n", What);
    ++Failures;
  }
}

class TTarget : public TSafeSyncThread {
 public:
  TTarget() : TSafeSyncThread(true) {}
  void Step() {  // main thread
    Check(IsMainThread(), "a synchronized method ran off the main thread");
    ++Steps;
  }
  int Steps = 0;  // written on the main thread only

 protected:
  void Execute() override {
    for (int I = 0; I < kStepsPerTarget; ++I) {
      SafeSynchronize(TThreadMethod::Bind<&TTarget::Step>(this));
    }
  }
};

class TSource : public TSafeSyncThread {
 public:
  explicit TSource(TTarget* ATarget) : TSafeSyncThread(true), Target(ATarget) {}

  void WaitForTarget() {  // main thread; BLOCKS until the target has ended
    (void)Target->WaitFor();
    Check(Target->Steps == kStepsPerTarget, "a target ended before all its methods had run");
    Target->Free();
    ++PairsEnded;
  }
  bool CaughtOwnException = false;  // read by the main thread after WaitFor

 protected:
  void Execute() override {
    try {
      SafeSynchronize([] {
        Check(IsMainThread(), "a synchronized lambda ran off the main thread");
        throw Exception("raised on the main thread");
      });
    } catch (const Exception&) {
      CaughtOwnException = true;
    }
    SafeSynchronize(TThreadMethod::Bind<&TSource::WaitForTarget>(this));
  }

 private:
  TTarget* Target;
};

}  // namespace

bool GlobalNamesStayOurs();  // global_names.cpp

int main() {
  Check(GlobalNamesStayOurs(), "a name of our own at global scope met one of the library's");
  std::vector<TSource*> Sources;
  for (int I = 0; I < kPairs; ++I) {
    auto* Target = new TTarget;
    auto* Source = new TSource(Target);
    Target->Resume();
    Source->Resume();
    Sources.push_back(Source);
  }
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (PairsEnded < kPairs && std::chrono::steady_clock::now() < Deadline) {
    if (!CheckSynchronize()) {
      WaitForSyncEvent(std::chrono::milliseconds(10));
    }
  }
  if (PairsEnded < kPairs) {
    std::fprintf(stderr, "consumer: only %d of %d pairs ended within 60 s\n", PairsEnded, kPairs);
    return 1;
  }
  for (TSource* Source : Sources) {
    (void)Source->WaitFor();
    Check(Source->CaughtOwnException, "an exception did not come back to its worker");
    Source->Free();
  }
  if (Failures == 0) {
    std::printf("consumer: %d pairs ended, every check held\n", kPairs);
  }
  return Failures == 0 ? 0 : 1;
}
