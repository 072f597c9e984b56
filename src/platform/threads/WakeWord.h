// Where threads sleep until a condition that another word stands for comes true, when that other
// word is hot (written on every request) and must not be slowed by the sleepers: the sleepers
// announce themselves here, on a line of its own that only a sleeper writes, and the thread that
// made the condition true looks here and makes a wake-up call only when someone announced.
//
// Who may call what:
//   WakeAnnounced  any thread, right after it made the condition true with a seq_cst store or
//                  read-modify-write. With nobody asleep it costs one load of a line nobody
//                  writes, so the line stays in every core's cache. Never blocks.
//   SleepUntil     any thread, any number at once; BLOCKS until Ready() holds or the deadline
//                  passes. Ready() must read the condition with seq_cst loads.
// The object lives as long as both sides (the queue's is never destroyed).
//
// The announce / look again / sleep pattern, the store-buffer pattern on two words: the sleeper
// announces itself (FSleepers), then looks at the condition; the waker makes the condition true,
// then looks at FSleepers. All four steps are seq_cst, so they fall in one total order: either
// the sleeper's look comes after the waker's change (and it does not sleep), or the waker's look
// comes after the announcement (and it wakes). With acquire/release instead, each side's store
// could wait in its core's store buffer while its load reads the old value, and both would miss
// each other. The sleeper reads FWakes before it looks; a wake-up that comes after that read has
// changed FWakes, so the kernel's own compare refuses the sleep.
#pragma once

#include <atomic>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>

#include "platform/threads/Futex.h"
#include "platform/threads/TestingHooks.h"

namespace safesync {

namespace sync_internal {

inline constexpr std::size_t kWakeWordLine = 64;

class alignas(kWakeWordLine) TWakeWord {
 public:
  void WakeAnnounced() noexcept {
    if (FSleepers.load(std::memory_order_seq_cst) == 0) return;
    FWakes.fetch_add(1, std::memory_order_seq_cst);
    FutexWake(FWakes, INT_MAX);
  }

  template <class TReady>
  bool SleepUntil(TReady Ready, std::chrono::steady_clock::time_point Deadline) {
    FSleepers.fetch_add(1, std::memory_order_seq_cst);
    DEADLOCK_SEAM(SleeperAnnounced, this);  // between the announcement and the look
    bool Done = false;
    for (;;) {
      const std::uint32_t Seen = FWakes.load(std::memory_order_seq_cst);
      Done = Ready();
      if (Done) break;
      const auto Left = Deadline - std::chrono::steady_clock::now();
      if (Left <= Left.zero()) break;
      FutexWaitFor(FWakes, Seen, Left);
    }
    // A waker that still reads the announcement only makes one needless wake-up call.
    FSleepers.fetch_sub(1, std::memory_order_relaxed);
    return Done;
  }

  // How many announced sleepers there are now; for tests that wait until one sleeps.
  std::uint32_t Sleepers() const noexcept { return FSleepers.load(std::memory_order_seq_cst); }

 private:
  std::atomic<std::uint32_t> FSleepers{0};
  TFutexWord FWakes{0};
};

}  // namespace sync_internal

}  // namespace safesync
