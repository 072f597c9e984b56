// The scopes that install the testing hooks. Kept in an object of their own, which nothing of
// the thread layer refers to, so that a program that does not use them links none of them.
#include "platform/threads/TestingHooks.h"

#include <string>

#include "safesync/Exceptions.h"
#include "safesync/Thread.h"

namespace safesync {

using namespace sync_internal;

namespace testing_internal {
namespace {

// Raises unless every thread object made so far has been freed.
void RefuseWhileThreadsExist(const char* Hook) {
  const TThread::TCounts Counts = TThread::Counts();
  const long Alive = Counts.Created - Counts.Freed;
  if (Alive == 0) return;
  throw EThread(std::string(Hook) + ": cannot be installed while " + std::to_string(Alive) +
                " thread object(s) exist; install it before the first thread is made or after "
                "the last is freed");
}

template <class T>
T Install(std::atomic<T>& Slot, T Value, const char* Hook) {
  RefuseWhileThreadsExist(Hook);
  return Slot.exchange(Value, std::memory_order_acq_rel);
}

}  // namespace

TScopedThreadObserver::TScopedThreadObserver(TThreadObserver Observer)
    : FPrevious(Install(ThreadObserverSlot, Observer, "TScopedThreadObserver")) {}
TScopedThreadObserver::~TScopedThreadObserver() { ThreadObserverSlot.store(FPrevious); }

TScopedSyncQueueObserver::TScopedSyncQueueObserver(TSyncQueueObserver Observer)
    : FPrevious(Install(QueueObserverSlot, Observer, "TScopedSyncQueueObserver")) {}
TScopedSyncQueueObserver::~TScopedSyncQueueObserver() { QueueObserverSlot.store(FPrevious); }

TScopedSyncPassObserver::TScopedSyncPassObserver(TSyncPassObserver Observer)
    : FPrevious(Install(PassObserverSlot, Observer, "TScopedSyncPassObserver")) {}
TScopedSyncPassObserver::~TScopedSyncPassObserver() { PassObserverSlot.store(FPrevious); }

TScopedSpinLimit::TScopedSpinLimit(std::chrono::nanoseconds Limit)
    : FPrevious(
          std::chrono::nanoseconds(Install(SpinLimitSlot, Limit.count(), "TScopedSpinLimit"))) {}
TScopedSpinLimit::~TScopedSpinLimit() { SpinLimitSlot.store(FPrevious.count()); }

void TGateHooks::WillSleep(TCriticalSection&) {}
void TGateHooks::WokeSleeper(TCriticalSection&) {}

TScopedGateHooks::TScopedGateHooks(TCriticalSection& Gate, TGateHooks& Hooks)
    : FRecord{&Gate, &Hooks},
      FPrevious(Install(GateHookSlot, static_cast<const TGateHookRecord*>(&FRecord),
                        "TScopedGateHooks")) {}
TScopedGateHooks::~TScopedGateHooks() { GateHookSlot.store(FPrevious); }

}  // namespace testing_internal

}  // namespace safesync
