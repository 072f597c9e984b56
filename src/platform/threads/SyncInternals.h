// What the thread class and the queue share, and nothing else includes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "platform/threads/Futex.h"
#include "platform/threads/SyncQueue.h"

namespace sync_internals {

// Worker side of `TThread::Synchronize`: queues the request and BLOCKS until the main thread has
// run it; raises again, as the same object, whatever the method raised.
void QueueAndWait(const TThread* Thread, TThreadMethod Method);

void SetSyncEvent();

// The system thread's end, as the waiters see it. Shared by the thread object and its system
// thread, so it outlives whichever of the two goes first.
struct TThreadHandle {
  std::atomic<std::uint32_t> Signaled{0};
  int ExitCode = 0;  // written before Signaled, read after it
  // The resume gate the suspended system thread sleeps on; whoever opens it holds the handle
  // (not the object, which the thread may free at once) until its wake-up has returned.
  TFutexWord Start{kHeld};
  static constexpr std::uint32_t kHeld = 0;  // made suspended: wait
  static constexpr std::uint32_t kRun = 1;   // resumed: run Execute and end
};

// Called by the system thread as its very last act.
void SignalThreadHandle(TThreadHandle& Handle, int ExitCode);

// Worker side of `WaitFor`: BLOCKS without limit.
int WaitForThreadHandle(TThreadHandle& Handle);

enum class TMainWaitResult { HandleSignaled, SyncEventSet, TimedOut };

// Spins for at most `Limit` until `Ready()` holds; returns whether it did. Used right before a
// blocking wait that is likely to end within microseconds: a hand-over that completes during
// the spin costs no sleep and no wake-up, whose latency is far larger than the hand-over
// itself. It is bounded, so a wait that is not about to end is only delayed by `Limit` before
// it sleeps, and a thread that waits for long (blocked for good, say) sleeps all but that long.
template <class TReady>
bool SpinBriefly(TReady Ready, std::chrono::nanoseconds Limit) {
  const auto End = std::chrono::steady_clock::now() + Limit;
  for (;;) {
    for (int I = 0; I < 64; ++I) {
      if (Ready()) return true;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#elif defined(__aarch64__)
      asm volatile("yield");
#endif
    }
    if (std::chrono::steady_clock::now() >= End) return Ready();
  }
}

// Main side of `WaitFor`: BLOCKS until the thread has ended, the synchronize event is set, or the
// time-out passes, whichever is first; the thread's end wins over the event.
TMainWaitResult WaitForHandleOrSyncEvent(TThreadHandle& Handle, std::chrono::milliseconds Timeout);

}  // namespace sync_internals
