// What the thread class and the queue share, and nothing else includes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>

#include "platform/threads/AnswerBaton.h"
#include "platform/threads/Futex.h"
#include "platform/threads/WakeWord.h"
#include "safesync/SyncQueue.h"

namespace safesync {

namespace sync_internal {

struct TThreadHandle;

// Worker side of `TThread::Synchronize`: queues the request and BLOCKS until the main thread has
// run it; raises again, as the same object, whatever the method raised. The caller is
// `Thread`'s own system thread, with one request at a time.
void QueueAndWait(const TThread* Thread, TThreadMethod Method);

// Sets the synchronize event with no request behind it (a thread's end), so that a main loop
// asleep in WaitForSyncEvent, or a main-thread WaitFor, wakes and runs a pass. Any thread.
void SetSyncEvent();

// The size of a cache line on the machines this runs on; what one thread writes and another
// reads on every request is kept on lines of its own (see SyncQueue.cpp).
inline constexpr std::size_t kCacheLine = 64;
static_assert(kCacheLine == kWakeWordLine);

// A synchronize request as the queue keeps it: on the stack of the worker that waits for it, all
// of it on one cache line, which is the one line (with the queue's head) that a request moves
// between the worker and the main thread. The worker writes it whole before it pushes it; from
// the push on it is the queue's until its answer is posted, after which nothing of it may be
// touched (the worker returns, and its frame is gone).
struct alignas(kCacheLine) TSyncNode : TSyncRequest {
  // The request queued before it (on the head's list) or after it (once taken, in arrival
  // order). Written by the worker before the push, then by the main thread under the queue's take
  // lock.
  TSyncNode* Next = nullptr;
  TAnswerBaton Answer;
  std::exception_ptr Error;   // written by the main thread before the answer
  std::uint64_t TraceId = 0;  // 0 when not traced
};
static_assert(sizeof(TSyncNode) == kCacheLine, "a request is one cache line");

// The system thread's end, as the waiters see it, and the words its waits sleep on. Shared by the
// thread object, its system thread and whoever wakes it, so it outlives whichever goes first.
// A line of its own, apart from its reference counts too. A request's answer touches none of
// it: the answer is in the request (TSyncNode).
struct alignas(kCacheLine) TThreadHandle {
  std::atomic<std::uint32_t> Signaled{0};  // seq_cst when set: a main-thread WaitFor may sleep
  int ExitCode = 0;                        // written before Signaled, read after it
  // The resume gate the suspended system thread sleeps on; whoever opens it holds the handle
  // (not the object, which the thread may free at once) until its wake-up has returned.
  TFutexWord Start{kHeld};
  static constexpr std::uint32_t kHeld = 0;  // made suspended: wait
  static constexpr std::uint32_t kRun = 1;   // resumed: run Execute and end
  static constexpr std::uint32_t kDrop = 2;  // the object is going, never resumed: just end
  // Still held, and the system thread has said it sleeps: an order must wake it (Thread.cpp).
  static constexpr std::uint32_t kHeldAsleep = 3;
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
inline void RelaxCpu() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

template <class TReady>
bool SpinBriefly(TReady Ready, std::chrono::nanoseconds Limit) {
  const auto End = std::chrono::steady_clock::now() + Limit;
  for (;;) {
    for (int I = 0; I < 64; ++I) {
      if (Ready()) return true;
      RelaxCpu();
    }
    if (std::chrono::steady_clock::now() >= End) return Ready();
  }
}

// How long a waiter in the synchronize queue spins before it sleeps (see SpinBriefly): 50 us,
// unless a TScopedSpinLimit (TestingHooks.h) says otherwise; 0 turns every spin off, the
// SafeSynchronize gate's (TCriticalSection) too. One relaxed load. The program never changes it:
// tests and the benchmarks do, to compare a hand-over that sleeps at once with references that
// sleep at once.
std::chrono::nanoseconds SpinLimit();

// Main side of `WaitFor`: BLOCKS until the thread has ended, the synchronize event is set, or the
// time-out passes, whichever is first; the thread's end wins over the event.
TMainWaitResult WaitForHandleOrSyncEvent(TThreadHandle& Handle, std::chrono::milliseconds Timeout);

// Main side of freeing a thread that never ran: BLOCKS until the thread has ended, running
// meanwhile only the requests that `Thread` itself queues (its OnTerminate), each as it arrives.
// It runs no pass: every other request stays queued, in its place, for the next pass, so a
// caller that is itself inside a method (a click handler, say) runs no one else's request.
int WaitRunningOnlyOwnRequests(const TThread* Thread, TThreadHandle& Handle);

}  // namespace sync_internal

}  // namespace safesync
