// The answer to one synchronize request: a one-shot baton of one 32-bit word, which one thread
// (the worker that asked) waits on and one other thread (the main thread that ran the request)
// posts once.
//
// Who may call what:
//   Post           the answering thread, exactly once. It never blocks. Once it has stored the
//                  answer the waiter may return and the baton's memory go (it lives in the
//                  request on the waiter's stack): Post touches nothing of it after its one
//                  exchange but the word's address, in a wake-up call (see Futex.h: a wake-up
//                  on an address whose memory has gone is harmless).
//   IsPosted       the waiting thread, as often as it likes (its spin looks at it).
//   Wait           the waiting thread, once; BLOCKS until Post. The baton may be destroyed the
//                  moment Wait (or an IsPosted that returned true) has returned.
// What was written before Post (the request's outcome) is visible after IsPosted or Wait.
//
// The word moves kWaiting -> kPosted, or kWaiting -> kAsleep -> kPosted. Both moves that race
// (the waiter's kWaiting -> kAsleep and the poster's exchange) are read-modify-writes of the one
// word, so the word's own modification order decides which came first and exactly one of them
// sees the other: either the waiter finds kPosted and never sleeps, or the poster finds kAsleep
// and makes the wake-up call. No store-buffer pattern, so no seq_cst: the exchange is a release
// (it hands the outcome over), the waiter's looks are acquires.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/threads/Futex.h"

namespace safesync {

namespace sync_internal {

class TAnswerBaton {
 public:
  static constexpr std::uint32_t kWaiting = 0;
  static constexpr std::uint32_t kAsleep = 1;  // the waiter sleeps, or is about to: wake it
  static constexpr std::uint32_t kPosted = 2;

  TAnswerBaton() = default;
  TAnswerBaton(const TAnswerBaton&) = delete;
  TAnswerBaton& operator=(const TAnswerBaton&) = delete;

  bool IsPosted() const noexcept { return FWord.load(std::memory_order_acquire) == kPosted; }

  // Returns whether the waiter had said it sleeps; the caller then wakes it (WakeWaiter). Split
  // in two so that a test may stop between the steps.
  bool PostAndSeeSleeper() noexcept {
    return FWord.exchange(kPosted, std::memory_order_release) == kAsleep;
  }
  // Only the word's address is used: the baton may be gone (see Post).
  static void WakeWaiter(TFutexWord& Word) noexcept { FutexWake(Word, 1); }

  void Post() noexcept {
    TFutexWord& Word = FWord;  // the address, taken while the baton is still alive
    if (PostAndSeeSleeper()) WakeWaiter(Word);
  }

  void Wait() noexcept {
    std::uint32_t Seen = kWaiting;
    // kWaiting -> kAsleep; a failed exchange has read kPosted (only Post writes it otherwise).
    if (!FWord.compare_exchange_strong(Seen, kAsleep, std::memory_order_acquire,
                                       std::memory_order_acquire))
      return;
    while (FWord.load(std::memory_order_acquire) != kPosted) FutexWait(FWord, kAsleep);
  }

  // The word, for tests that watch a waiter asleep on it.
  TFutexWord& Word() noexcept { return FWord; }

 private:
  TFutexWord FWord{kWaiting};
};

}  // namespace sync_internal

}  // namespace safesync
