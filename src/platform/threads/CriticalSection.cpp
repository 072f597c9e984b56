#include "platform/threads/CriticalSection.h"

#include <cassert>
#include <chrono>

#include "platform/threads/Futex.h"
#include "platform/threads/SyncInternals.h"
#include "platform/threads/TestSeams.h"

using namespace sync_internals;

namespace {

constexpr std::uint32_t kOpen = 0;
constexpr std::uint32_t kClosed = 1;

// A hand-over (the main thread starting the request that was queued) usually opens the gate
// within a few microseconds; a sleep and its wake-up cost tens. Two spinners at most: a waiter
// beyond them would only burn a core the opener may need.
constexpr std::chrono::microseconds kSpin{30};
constexpr int kMaxSpinners = 2;

}  // namespace

TCriticalSection::TCriticalSection() = default;
TCriticalSection::~TCriticalSection() = default;

void TCriticalSection::Acquire() {
  if (!TryClose()) AcquireSlowly();
  Closed.store(true, std::memory_order_relaxed);
}

void TCriticalSection::Release() {
  [[maybe_unused]] const bool WasClosed = Closed.exchange(false, std::memory_order_relaxed);
  assert(WasClosed && "TCriticalSection::Release: the gate is already open");
  // Open first, then look for waiters: the mirror of a waiter's announce, then look (see the
  // header). Both sides sequentially consistent, or the two looks could miss each other.
  Word.store(kOpen);
  DEADLOCK_SEAM(GateReleasing, this);  // between the two steps, whichever order they are in
  if (Spinners.load() == 0 && Sleepers.load() > 0) FutexWake(Word, 1);
}

bool TCriticalSection::TryClose() {
  std::uint32_t Expected = kOpen;
  return Word.compare_exchange_strong(Expected, kClosed);
}

void TCriticalSection::AcquireSlowly() {
  if (SpinLimit().count() > 0) {  // DEADLOCK_SPIN_US=0 turns this spin off with the queue's
    if (Spinners.fetch_add(1) < kMaxSpinners &&
        SpinBriefly([this] { return Word.load() == kOpen && TryClose(); }, kSpin)) {
      Spinners.fetch_sub(1);
      return;
    }
    // Still counted as a spinner until here, so a release meanwhile left the gate to this
    // thread, which looks again below after announcing itself as a sleeper.
    Spinners.fetch_sub(1);
  }
  for (;;) {
    Sleepers.fetch_add(1);
    if (TryClose()) {
      Sleepers.fetch_sub(1);
      return;
    }
    DEADLOCK_SEAM(GateSleeping, this);
    FutexWait(Word, kClosed);
    Sleepers.fetch_sub(1);
    if (TryClose()) return;
  }
}
