/*
 * Hands the atomic word's own address to the raw futex system call, to sleep or wake.
 */
#include "platform/threads/Futex.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace safesync {

namespace sync_internals {
namespace {

std::uint32_t* Address(TFutexWord& Word) { return reinterpret_cast<std::uint32_t*>(&Word); }

}  // namespace

// No time limit; the result is dropped, so a changed word and a wake-up look alike.
void FutexWait(TFutexWord& Word, std::uint32_t Expected) {
  ::syscall(SYS_futex, Address(Word), FUTEX_WAIT_PRIVATE, Expected, nullptr, nullptr, 0);
}

void FutexWake(TFutexWord& Word, int Count) {
  ::syscall(SYS_futex, Address(Word), FUTEX_WAKE_PRIVATE, Count, nullptr, nullptr, 0);
}

}  // namespace sync_internals

}  // namespace safesync
