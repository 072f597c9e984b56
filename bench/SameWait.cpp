/*
 * Waits on a futex word in stages: a spin bounded by SpinLimit, a short poll on the worker's path
 * only, then a kernel sleep. The waiter sets Sleeper before it reads Value, and SignalAnnounced
 * stores Value before it reads Sleeper. With both sides sequentially consistent, at least one sees
 * the other, so no wake-up is lost.
 */
#include "SameWait.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <thread>

#include "platform/threads/SyncInternals.h"

namespace bench {

std::atomic<long> SameWaitSleeps{0};

namespace {

using safesync::sync_internal::RelaxCpu;
using safesync::sync_internal::SpinBriefly;
using safesync::sync_internal::SpinLimit;

bool Holds(const TWaitWord& Word, std::uint32_t Wanted) {
  return Word.Value.load(std::memory_order_acquire) == Wanted;
}

bool SpinForLimit(const TWaitWord& Word, std::uint32_t Wanted) {
  const auto Limit = SpinLimit();
  return Limit.count() > 0 && SpinBriefly([&] { return Holds(Word, Wanted); }, Limit);
}

// The queue's worker's last look before it sleeps, whatever the spin limit.
bool PollAsQueueWorker(const TWaitWord& Word, std::uint32_t Wanted) {
  for (int I = 0; I < 16; ++I) {
    if (Holds(Word, Wanted)) return true;
    if (I < 12) {
      RelaxCpu();
    } else {
      std::this_thread::yield();
    }
  }
  // Catches a value that arrived during the last yield.
  return Holds(Word, Wanted);
}

void SleepAnnounced(TWaitWord& Word, std::uint32_t Wanted) {
  // Counted once per wait, even if the value arrives before the futex call.
  SameWaitSleeps.fetch_add(1, std::memory_order_relaxed);
  while (!Holds(Word, Wanted)) {
    Word.Sleeper.store(1);
    // The kernel sleeps only while Value still equals Seen, so a change after this load makes the
    // call return at once; the loop then looks again, as after a spurious wake-up.
    if (const std::uint32_t Seen = Word.Value.load(); Seen != Wanted) {
      ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&Word.Value), FUTEX_WAIT_PRIVATE, Seen,
                nullptr, nullptr, 0);
    }
    Word.Sleeper.store(0, std::memory_order_relaxed);
  }
}

}  // namespace

void WaitAsQueueWorker(TWaitWord& Word, std::uint32_t Wanted) {
  if (SpinForLimit(Word, Wanted) || PollAsQueueWorker(Word, Wanted)) return;
  SleepAnnounced(Word, Wanted);
}

void WaitAsQueueMain(TWaitWord& Word, std::uint32_t Wanted) {
  if (SpinForLimit(Word, Wanted)) return;
  SleepAnnounced(Word, Wanted);
}

void SignalAnnounced(TWaitWord& Word, std::uint32_t Value) {
  Word.Value.store(Value);
  if (Word.Sleeper.load() != 0) {
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&Word.Value), FUTEX_WAKE_PRIVATE, 1,
              nullptr, nullptr, 0);
  }
}

}  // namespace bench
