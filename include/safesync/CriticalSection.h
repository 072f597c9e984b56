// TCriticalSection: a lock used as a gate with one permit.
//
// States: open (the permit is there) or closed. `Acquire` blocks until the gate is open and
// closes it; `Release` opens it. Any thread may open a gate that another thread closed: that is
// the whole point of the hand-over lock built on it, which a worker closes and the main thread
// opens. That is why this is not a mutex: a mutex may only be unlocked by the thread that locked
// it, and a recursive one would count entries we do not want counted. The gate records no owner
// and counts no recursive entries: a thread that acquires twice without a release in between
// waits for ever. Releasing a gate that is already open is a misuse whose breach would corrupt
// the gate (a second permit, two holders at once): it is checked in every build, and the program
// then writes one line that says so to the standard error and aborts. The check and the opening
// are one atomic step, so a second release is caught however the two releases race.
//
// How it waits: one word, open or closed, that `Acquire` closes with one compare-and-swap when
// it finds it open. A thread that finds it closed spins for a few tens of microseconds, since a
// hand-over usually completes that fast, but only two threads spin at a time, so that a crowd
// of waiters cannot crowd out the thread that is to open the gate; the others, and a spinner
// whose spin ran out, announce themselves as sleepers, look at the word once more, and sleep on
// it in the kernel (futex) for as long as it stays closed. `Release` opens the word and wakes one
// sleeper, unless a spinner is there, which takes the gate or looks again by itself. An opening
// wakes one waiter, never all of them; waiters are let through one at a time, in no set order.
// A spin limit of 0 (SpinLimit in SyncInternals.h) turns the spin off, for benchmarks that
// compare a hand-over that sleeps at once with references that do.
//
// No lost wake-up: every step is sequentially consistent, and a waiter announces itself (as a
// spinner or a sleeper) before its last look at the word, while `Release` opens the word before
// it looks for announced waiters. So either the waiter's last look sees the gate open, or the
// release sees the waiter and wakes it (a sleeper) or leaves it to find the gate open (a
// spinner); and the kernel sleeps only while the word still reads closed. A waiter therefore
// never sleeps on while the gate stays open. Sequentially consistent is needed, not merely
// acquire and release: this is the store-buffer pattern (each side writes one location, then
// reads the other), and with a release store of the open word the store can wait in the core's
// store buffer while `Release` reads the counters, so both sides miss each other and a wake-up
// is lost. The code therefore spells std::memory_order_seq_cst out on those accesses; the
// model checks both (model/GateProtocol.pml, and its store-buffer variant, which must fail).
//
// Lifetime: destroy a gate only once no thread is inside `Acquire` or `Release` on it. Getting
// through `Acquire` does not tell that the `Release` which opened the gate has returned: after
// opening the word, `Release` still reads the counters and may call the kernel with the word's
// address. So a thread that takes the gate may not free it on that ground alone; it must know
// that the releasing thread is done with it (it has returned from `Release`, or has ended).
// SafeSyncLock lives for the whole process and is never destroyed.
//
// Nothing here is virtual. A test that needs to stand in the way (hold a thread right after a
// release that woke a sleeper, say) hooks in on the slow paths only, through a seam that is not
// part of this header; a gate that is not hooked pays nothing for it on its fast paths. The
// object holds no library semaphore, so its layout is the same whatever the build switches of
// the program that includes this.
#pragma once

#include <atomic>
#include <cstdint>

namespace safesync {

class TCriticalSection {
 public:
  TCriticalSection();  // made open
  ~TCriticalSection();
  TCriticalSection(const TCriticalSection&) = delete;
  TCriticalSection& operator=(const TCriticalSection&) = delete;

  void Acquire();  // BLOCKS until the gate is open, then closes it
  void Release();  // opens the gate; any thread; on an open gate: one line, then abort

 private:
  bool TryClose();
  void AcquireSlowly();  // BLOCKS
  void WakeOneSleeper();

  std::atomic<std::uint32_t> Word{0};  // 0 open, 1 closed; the word the sleepers sleep on
  std::atomic<int> Spinners{0};        // announced, spinning or about to look again
  std::atomic<int> Sleepers{0};        // announced, asleep or about to sleep or to look again
};

}  // namespace safesync
