// A mutex whose locking clang checks at compile time (its thread-safety analysis), for the state
// that the thread layer, the watch layer and the demo guard with a lock.
//
// What a lock guards is written on the data (GUARDED_BY(Lock)), a function that must be called
// with the lock held says REQUIRES(Lock), and one that takes the lock itself may say
// EXCLUDES(Lock); clang then refuses, under -Wthread-safety (an error in the clang presets), a
// read or write of the data without the lock, a call without it, or a lock left held. GCC knows
// none of this: there the macros are empty and the classes are plain wrappers of the standard
// ones, with nothing added to what they do or cost.
//
// Who may call what:
//   - TMutex: any thread. Lock BLOCKS until the mutex is free; Unlock only by the thread that
//     locked it. Not recursive: a thread that locks it twice deadlocks. Prefer TMutexLock.
//   - TMutexLock: holds a TMutex for its scope, on the thread that made it.
//   - TSharedMutex, TSharedLock, TExclusiveLock: the same with readers and writers.
//   - TConditionVariable: Wait, WaitFor and WaitUntil are called with the mutex held (REQUIRES)
//     and return with it held; they BLOCK, each as its name says, until the predicate holds (the
//     timed ones at most until the time, then returning what the predicate says). The predicate
//     runs with the mutex held: a lambda that reads guarded data says so with REQUIRES(Lock)
//     after its parameter list. Notify from any thread, with or without the mutex.
//   - TStoppableConditionVariable: the same, plus a Wait that a std::stop_token also ends.
// Nothing here allocates but TStoppableConditionVariable's construction (the standard
// condition_variable_any's own state). Not installed: no public header needs it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <stop_token>

#if defined(__clang__)
#define DEADLOCK_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define DEADLOCK_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) DEADLOCK_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY DEADLOCK_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) DEADLOCK_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) DEADLOCK_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) DEADLOCK_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) DEADLOCK_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) DEADLOCK_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) DEADLOCK_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) DEADLOCK_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) DEADLOCK_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define EXCLUDES(...) DEADLOCK_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define RETURN_CAPABILITY(x) DEADLOCK_THREAD_ANNOTATION(lock_returned(x))
// For the few functions whose locking the analysis cannot follow; each says why it is right.
#define NO_THREAD_SAFETY_ANALYSIS DEADLOCK_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace safesync {

namespace sync_internal {

class CAPABILITY("mutex") TMutex {
 public:
  TMutex() = default;
  TMutex(const TMutex&) = delete;
  TMutex& operator=(const TMutex&) = delete;

  void Lock() ACQUIRE() { FMutex.lock(); }
  void Unlock() RELEASE() { FMutex.unlock(); }

 private:
  template <class TStdCondition>
  friend class TConditionOf;
  std::mutex FMutex;
};

class SCOPED_CAPABILITY TMutexLock {
 public:
  explicit TMutexLock(TMutex& Mutex) ACQUIRE(Mutex) : FMutex(Mutex) { FMutex.Lock(); }
  ~TMutexLock() RELEASE() { FMutex.Unlock(); }
  TMutexLock(const TMutexLock&) = delete;
  TMutexLock& operator=(const TMutexLock&) = delete;

 private:
  TMutex& FMutex;
};

class CAPABILITY("shared mutex") TSharedMutex {
 public:
  TSharedMutex() = default;
  TSharedMutex(const TSharedMutex&) = delete;
  TSharedMutex& operator=(const TSharedMutex&) = delete;

  void Lock() ACQUIRE() { FMutex.lock(); }
  void Unlock() RELEASE() { FMutex.unlock(); }
  void LockShared() ACQUIRE_SHARED() { FMutex.lock_shared(); }
  void UnlockShared() RELEASE_SHARED() { FMutex.unlock_shared(); }

 private:
  std::shared_mutex FMutex;
};

// Holds a TSharedMutex as one of its readers for its scope.
class SCOPED_CAPABILITY TSharedLock {
 public:
  explicit TSharedLock(TSharedMutex& Mutex) ACQUIRE_SHARED(Mutex) : FMutex(Mutex) {
    FMutex.LockShared();
  }
  ~TSharedLock() RELEASE() { FMutex.UnlockShared(); }
  TSharedLock(const TSharedLock&) = delete;
  TSharedLock& operator=(const TSharedLock&) = delete;

 private:
  TSharedMutex& FMutex;
};

// Holds a TSharedMutex as its one writer for its scope.
class SCOPED_CAPABILITY TExclusiveLock {
 public:
  explicit TExclusiveLock(TSharedMutex& Mutex) ACQUIRE(Mutex) : FMutex(Mutex) { FMutex.Lock(); }
  ~TExclusiveLock() RELEASE() { FMutex.Unlock(); }
  TExclusiveLock(const TExclusiveLock&) = delete;
  TExclusiveLock& operator=(const TExclusiveLock&) = delete;

 private:
  TSharedMutex& FMutex;
};

// The waits of a standard condition variable, on a TMutex that the caller holds. Each lends the
// mutex to the standard wait for its duration and takes it back, also when the predicate raises,
// so that the caller's TMutexLock still holds it afterwards.
template <class TStdCondition>
class TConditionOf {
 public:
  TConditionOf() = default;
  TConditionOf(const TConditionOf&) = delete;
  TConditionOf& operator=(const TConditionOf&) = delete;

  void NotifyOne() noexcept { FCondition.notify_one(); }
  void NotifyAll() noexcept { FCondition.notify_all(); }

  template <class TReady>
  void Wait(TMutex& Mutex, TReady Ready) REQUIRES(Mutex) {
    TLent Held(Mutex);
    FCondition.wait(Held.Lock, Ready);
  }

  template <class TRep, class TPeriod, class TReady>
  bool WaitFor(TMutex& Mutex, std::chrono::duration<TRep, TPeriod> Timeout, TReady Ready)
      REQUIRES(Mutex) {
    TLent Held(Mutex);
    return FCondition.wait_for(Held.Lock, Timeout, Ready);
  }

  template <class TClock, class TDuration, class TReady>
  bool WaitUntil(TMutex& Mutex, std::chrono::time_point<TClock, TDuration> Deadline, TReady Ready)
      REQUIRES(Mutex) {
    TLent Held(Mutex);
    return FCondition.wait_until(Held.Lock, Deadline, Ready);
  }

 protected:
  // The caller's hold on the mutex, seen as a std::unique_lock for the standard wait, which
  // unlocks and locks it again; given back locked, never unlocked here.
  struct TLent {
    explicit TLent(TMutex& Mutex) : Lock(Mutex.FMutex, std::adopt_lock) {}
    ~TLent() { Lock.release(); }
    TLent(const TLent&) = delete;
    TLent& operator=(const TLent&) = delete;
    std::unique_lock<std::mutex> Lock;
  };

  TStdCondition FCondition;
};

using TConditionVariable = TConditionOf<std::condition_variable>;

class TStoppableConditionVariable : public TConditionOf<std::condition_variable_any> {
 public:
  // Returns what the predicate says once it holds or a stop is requested, whichever is first.
  template <class TReady>
  bool Wait(TMutex& Mutex, std::stop_token Stop, TReady Ready) REQUIRES(Mutex) {
    TLent Held(Mutex);
    return FCondition.wait(Held.Lock, std::move(Stop), Ready);
  }
  using TConditionOf::Wait;
};

}  // namespace sync_internal

}  // namespace safesync
