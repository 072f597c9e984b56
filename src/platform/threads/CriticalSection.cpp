#include "platform/threads/CriticalSection.h"

#include <cassert>
#include <chrono>

#include "platform/threads/Futex.h"
#include "platform/threads/SyncInternals.h"
#include "platform/threads/TestSeams.h"
#include "platform/threads/TestingHooks.h"

namespace safesync {

using namespace sync_internals;

namespace {

constexpr std::uint32_t kOpen = 0;
constexpr std::uint32_t kClosed = 1;

// A hand-over (the main thread starting the request that was queued) usually opens the gate
// within a few microseconds; a sleep and its wake-up cost tens. Two spinners at most: a waiter
// beyond them would only burn a core the opener may need.
constexpr std::chrono::microseconds kSpin{30};
constexpr int kMaxSpinners = 2;

// The hooks installed on `Gate`, if any (TScopedGateHooks). Looked at on the slow paths only.
sync_testing::TGateHooks* HooksOf(const TCriticalSection* Gate) {
  const TGateHookRecord* Record = GateHookSlot.load(std::memory_order_acquire);
  return Record != nullptr && Record->Gate == Gate ? Record->Hooks : nullptr;
}

}  // namespace

std::atomic<const TGateHookRecord*> sync_internals::GateHookSlot{nullptr};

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
  if (Spinners.load() == 0 && Sleepers.load() > 0) WakeOneSleeper();
}

void TCriticalSection::WakeOneSleeper() {
  FutexWake(Word, 1);
  if (sync_testing::TGateHooks* Hooks = HooksOf(this)) Hooks->WokeSleeper(*this);
}

bool TCriticalSection::TryClose() {
  std::uint32_t Expected = kOpen;
  return Word.compare_exchange_strong(Expected, kClosed);
}

void TCriticalSection::AcquireSlowly() {
  // A hooked gate does not spin: its waiters all sleep, so a release that has one to hand the
  // gate over to goes the slow way, past the hook.
  sync_testing::TGateHooks* const Hooks = HooksOf(this);
  if (Hooks == nullptr && SpinLimit().count() > 0) {  // a limit of 0 turns this spin off too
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
    if (Hooks != nullptr) Hooks->WillSleep(*this);
    FutexWait(Word, kClosed);
    Sleepers.fetch_sub(1);
    if (TryClose()) return;
  }
}

}  // namespace safesync
