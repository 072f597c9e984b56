// CallPendingMethod copies PendingMethod before it opens the gate: a worker that takes the gate
// at once and overwrites PendingMethod does not disturb the call that is starting.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/threads/SyncQueue.h"
#include "safesync/SafeSyncThread.h"

using namespace std::chrono_literals;

namespace {

std::vector<std::string> Ran;
TThreadMethod PendingWhenARan;

class TNamedWorker : public TSafeSyncThread {
 public:
  explicit TNamedWorker(std::string Name) : TSafeSyncThread(true), FName(std::move(Name)) {}
  void Record() {
    if (Ran.empty()) PendingWhenARan = PendingMethod;
    Ran.push_back(FName);
  }
  TThreadMethod Method() { return TThreadMethod::Bind<&TNamedWorker::Record>(this); }

 protected:
  void Execute() override { SafeSynchronize(Method()); }

 private:
  std::string FName;
};

// A gate that, on its next release, holds the releasing thread until the next worker has taken
// the gate, written PendingMethod and queued its request: the tightest overwrite there can be.
class THoldAfterRelease : public TCriticalSection {
 public:
  bool Armed = false;
  void Release() override {
    TCriticalSection::Release();
    if (!Armed) return;
    Armed = false;
    ASSERT_TRUE(WaitUntilQueued(1, 10s)) << "the next worker never queued";
  }
};

TEST(PendingMethod, IsCopiedBeforeTheGateOpens) {
  THoldAfterRelease Gate;
  TCriticalSection* const Original = SafeSyncLock;
  SafeSyncLock = &Gate;  // no TSafeSyncThread is running: safe to swap

  auto* A = new TNamedWorker("A");
  auto* B = new TNamedWorker("B");
  A->Resume();
  ASSERT_TRUE(WaitUntilQueued(1, 10s));
  B->Resume();  // waits for the gate that A holds
  Gate.Armed = true;

  EXPECT_TRUE(CheckSynchronize());  // A's request: B overwrites PendingMethod as it starts
  EXPECT_EQ(PendingWhenARan, B->Method()) << "B did not overwrite PendingMethod in time";
  EXPECT_EQ(Ran, (std::vector<std::string>{"A"}));
  EXPECT_TRUE(CheckSynchronize());  // B's request
  EXPECT_EQ(Ran, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(PendingMethod, B->Method()) << "PendingMethod keeps the last method";

  A->WaitFor();
  B->WaitFor();
  A->Free();
  B->Free();
  SafeSyncLock = Original;
}

}  // namespace
