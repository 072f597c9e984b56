#include "safesync/CriticalSection.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "platform/threads/Futex.h"
#include "platform/threads/SyncInternals.h"
#include "platform/threads/TestingHooks.h"

namespace safesync {

using namespace sync_internal;

namespace {

constexpr std::uint32_t kOpen = 0;
constexpr std::uint32_t kClosed = 1;

// A hand-over (the main thread starting the request that was queued) usually opens the gate
// within a few microseconds; a sleep and its wake-up cost tens. Two spinners at most: a waiter
// beyond them would only burn a core the opener may need.
constexpr std::chrono::microseconds kSpin{30};
constexpr int kMaxSpinners = 2;

// The hooks installed on `Gate`, if any (TScopedGateHooks). Looked at on the slow paths only.
testing_internal::TGateHooks* HooksOf(const TCriticalSection* Gate) {
  const TGateHookRecord* Record = GateHookSlot.load(std::memory_order_acquire);
  return Record != nullptr && Record->Gate == Gate ? Record->Hooks : nullptr;
}

// Written with the system call alone: the process may have no memory left.
[[noreturn]] void AbortReleasedWhileOpen() noexcept {
  static constexpr char kLine[] =
      "TCriticalSection::Release: the gate is open already; a second opening would let two "
      "holders through\n";
  [[maybe_unused]] const ssize_t Written = write(STDERR_FILENO, kLine, sizeof kLine - 1);
  std::abort();
}

}  // namespace

std::atomic<const TGateHookRecord*> sync_internal::GateHookSlot{nullptr};

TCriticalSection::TCriticalSection() = default;
TCriticalSection::~TCriticalSection() = default;

void TCriticalSection::Acquire() {
  if (!TryClose()) AcquireSlowly();
}

void TCriticalSection::Release() {
  // Open first, then look for waiters: the mirror of a waiter's announce, then look (see the
  // header). The opening must be seq_cst, not just release: a release store may still sit in
  // this core's store buffer while the loads below read the counters, so the loads see no
  // sleeper yet, and the waiter that announces itself meanwhile still reads the word closed,
  // sleeps, and is never woken (model.mutation_gate_store_buffer). The loads are seq_cst so
  // that they cannot be ordered before the opening either. The opening is an exchange, so that
  // it also tells, in the same step, whether the gate was closed at all: opening an open gate
  // changes nothing, and is caught before anyone can take the permit it would have made.
  if (Word.exchange(kOpen, std::memory_order_seq_cst) == kOpen) AbortReleasedWhileOpen();
  DEADLOCK_SEAM(GateReleasing, this);  // between the two steps, whichever order they are in
  if (Spinners.load(std::memory_order_seq_cst) == 0 && Sleepers.load(std::memory_order_seq_cst) > 0)
    WakeOneSleeper();
}

void TCriticalSection::WakeOneSleeper() {
  FutexWake(Word, 1);
  if (testing_internal::TGateHooks* Hooks = HooksOf(this)) Hooks->WokeSleeper(*this);
}

// The look at the word after a waiter's announce: seq_cst, so that it is ordered after the
// announce and against Release's store (the other half of the pairing in Release).
bool TCriticalSection::TryClose() {
  std::uint32_t Expected = kOpen;
  return Word.compare_exchange_strong(Expected, kClosed, std::memory_order_seq_cst);
}

void TCriticalSection::AcquireSlowly() {
  // A hooked gate does not spin: its waiters all sleep, so a release that has one to hand the
  // gate over to goes the slow way, past the hook.
  testing_internal::TGateHooks* const Hooks = HooksOf(this);
  if (Hooks == nullptr && SpinLimit().count() > 0) {  // a limit of 0 turns this spin off too
    // Announce as a spinner (seq_cst: the announce must be visible before this thread's looks
    // at the word, for Release's look at the counters to find it; see Release).
    if (Spinners.fetch_add(1, std::memory_order_seq_cst) < kMaxSpinners &&
        SpinBriefly([this] { return Word.load(std::memory_order_seq_cst) == kOpen && TryClose(); },
                    kSpin)) {
      Spinners.fetch_sub(1, std::memory_order_seq_cst);
      return;
    }
    // Still counted as a spinner until here, so a release meanwhile left the gate to this
    // thread, which looks again below after announcing itself as a sleeper.
    Spinners.fetch_sub(1, std::memory_order_seq_cst);
  }
  for (;;) {
    // Announce, then re-check (TryClose), both seq_cst: the announce must be globally visible
    // before the re-check reads the word, as Release's open must be before it reads the counters.
    Sleepers.fetch_add(1, std::memory_order_seq_cst);
    if (TryClose()) {
      Sleepers.fetch_sub(1, std::memory_order_seq_cst);
      return;
    }
    DEADLOCK_SEAM(GateSleeping, this);
    if (Hooks != nullptr) Hooks->WillSleep(*this);
    FutexWait(Word, kClosed);
    Sleepers.fetch_sub(1, std::memory_order_seq_cst);
    if (TryClose()) return;
  }
}

}  // namespace safesync
