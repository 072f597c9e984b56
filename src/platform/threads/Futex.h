// The system's wait on a 32-bit word (Linux futex, process-private), for the gates of the thread
// layer. Nothing outside the thread layer includes this but the benchmarks (for the hash).
//
// FutexWait BLOCKS while `Word` still holds `Expected`: the kernel compares and goes to sleep as
// one step, so a change of the word followed by FutexWake can never fall between a waiter's last
// look and its sleep. It may also return for no reason (a signal, a stale wake-up): callers look
// at the word again. FutexWake wakes up to `Count` threads blocked on `Word`; it only touches the
// word's address: the kernel keys a process-private wait by the address alone and never reads
// the memory there, so a wake-up on a word whose memory has gone (a word on a stack that has
// returned) only wakes, spuriously, whoever might wait at that address now, who looks again.
// FutexWaitFor is FutexWait for at most `Timeout` (none left: it returns at once).
//
// UseGlobalFutexHash puts the whole process on the kernel's global futex hash (see Futex.cpp for
// why); TThread's constructor calls it before it makes the first system thread. Any thread, any
// number of times: only the first call asks the kernel, and a kernel that refuses changes nothing.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace safesync {

namespace sync_internal {

using TFutexWord = std::atomic<std::uint32_t>;
static_assert(sizeof(TFutexWord) == sizeof(std::uint32_t) && TFutexWord::is_always_lock_free,
              "the kernel waits on the word itself");

void FutexWait(TFutexWord& Word, std::uint32_t Expected);
void FutexWaitFor(TFutexWord& Word, std::uint32_t Expected, std::chrono::nanoseconds Timeout);
void FutexWake(TFutexWord& Word, int Count);

void UseGlobalFutexHash();

}  // namespace sync_internal

}  // namespace safesync
