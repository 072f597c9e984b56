// The waits the references use to wait as the synchronize queue's two sides wait, so that a
// round trip of ours is compared with a hand-over that does the same: the worker spins for its
// answer for the thread layer's spin limit (none with --no-spin), then looks briefly the way the
// queue's worker always does (16 looks, the last four after giving the core away), then sleeps;
// the main thread spins for the same limit, then sleeps at once. A sleeper announces itself
// before its last look and sleeps on a futex word, and a signal makes the wake-up call only for
// an announced sleeper, as the queue's answer does.
//
// One TWaitWord per direction, written by one side (Signal...) and waited on by the other; both
// sides any thread. SameWaitSleeps counts the waits that went to sleep, for a benchmark to read.
#pragma once

#include <atomic>
#include <cstdint>

namespace bench {

struct alignas(64) TWaitWord {
  std::atomic<std::uint32_t> Value{0};
  std::atomic<std::uint32_t> Sleeper{0};  // 1 while its waiter is announced as asleep
};

// Each BLOCKS until Word.Value holds Wanted.
void WaitAsQueueWorker(TWaitWord& Word, std::uint32_t Wanted);
void WaitAsQueueMain(TWaitWord& Word, std::uint32_t Wanted);

// Stores Value and wakes the waiter if it is announced as asleep.
void SignalAnnounced(TWaitWord& Word, std::uint32_t Value);

extern std::atomic<long> SameWaitSleeps;

}  // namespace bench
