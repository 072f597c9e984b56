// TCriticalSection: a lock used as a gate with one permit.
//
// States: open (the permit is there) or closed. `Acquire` blocks until the gate is open and
// closes it; `Release` opens it. Any thread may open a gate that another thread closed: that is
// the whole point of the hand-over lock built on it, which a worker closes and the main thread
// opens. That is why this is a `std::binary_semaphore` and not a mutex: a mutex may only be
// unlocked by the thread that locked it, and a recursive one would count entries we do not want
// counted. The gate records no owner and counts no recursive entries: a thread that acquires
// twice without a release in between waits for ever.
//
// Waiters are let through one at a time, in whatever order the system grants; an opening wakes
// one waiter, not all of them (see the semaphore switch in the top-level CMakeLists.txt). Releasing
// a gate that is already open is a misuse (checked in debug builds).
//
// `Acquire` and `Release` are virtual so that a test can put a gate in the way that, for example,
// holds a thread right after a release.
#pragma once

#include <atomic>
#include <semaphore>

class TCriticalSection {
 public:
  TCriticalSection();  // made open
  virtual ~TCriticalSection();
  TCriticalSection(const TCriticalSection&) = delete;
  TCriticalSection& operator=(const TCriticalSection&) = delete;

  virtual void Acquire();  // BLOCKS until the gate is open, then closes it
  virtual void Release();  // opens the gate; any thread

 private:
  std::binary_semaphore Permit{1};
  std::atomic<bool> Closed{false};  // for the debug check of a double release only
};
