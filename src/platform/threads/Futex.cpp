#include "platform/threads/Futex.h"

#include <linux/futex.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace safesync {

namespace sync_internal {
namespace {

std::uint32_t* Address(TFutexWord& Word) { return reinterpret_cast<std::uint32_t*>(&Word); }

// From the kernel's prctl interface (Linux 6.16 on); older C library headers lack them.
constexpr int kPrFutexHash = 78;         // PR_FUTEX_HASH
constexpr int kPrFutexHashSetSlots = 1;  // PR_FUTEX_HASH_SET_SLOTS; 0 slots: the global hash

// A process with threads gets a private futex hash from the kernel, of 16 slots (grown to a few
// times the CPU count as threads are made). A program of this layer keeps thousands of threads
// asleep at once (a big click: every thread parked on its resume gate or its answer word), so
// some hundreds of sleepers share a slot: every wait queues behind the slot's spinlock and every
// wake-up walks the slot's list. The global hash is sized to the machine (256 slots a CPU) and
// shared with the whole system, which is how every process was hashed before the private hash
// came. Asked once, for the whole process, by the library before its first system thread
// (TThread's constructor), so that no program has to remember it; the kernel moves the waiters
// of a private hash it already has. Best-effort: a kernel without the call, or one that refuses
// it, leaves the process as it was, and nothing here depends on which hash it is on.
void AskForTheGlobalHash() { (void)::prctl(kPrFutexHash, kPrFutexHashSetSlots, 0UL, 0UL, 0UL); }

}  // namespace

// No time limit; the result is dropped, so a changed word and a wake-up look alike.
void FutexWait(TFutexWord& Word, std::uint32_t Expected) {
  ::syscall(SYS_futex, Address(Word), FUTEX_WAIT_PRIVATE, Expected, nullptr, nullptr, 0);
}

void FutexWaitFor(TFutexWord& Word, std::uint32_t Expected, std::chrono::nanoseconds Timeout) {
  if (Timeout.count() <= 0) return;
  const auto Seconds = std::chrono::duration_cast<std::chrono::seconds>(Timeout);
  const timespec Relative{static_cast<time_t>(Seconds.count()),
                          static_cast<long>((Timeout - Seconds).count())};
  ::syscall(SYS_futex, Address(Word), FUTEX_WAIT_PRIVATE, Expected, &Relative, nullptr, 0);
}

void FutexWake(TFutexWord& Word, int Count) {
  ::syscall(SYS_futex, Address(Word), FUTEX_WAKE_PRIVATE, Count, nullptr, nullptr, 0);
}

void UseGlobalFutexHash() {
  static const bool kAsked = (AskForTheGlobalHash(), true);
  (void)kAsked;
}

}  // namespace sync_internal

}  // namespace safesync
