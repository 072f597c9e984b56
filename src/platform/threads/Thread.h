// TThread: the base class of every worker thread.
//
// Life of a thread object (on the heap, made with `new`, freed with `Free`):
//
//   made suspended --Resume--> running --Execute returns or raises--> finished --Free--> gone
//
// The constructor (`Create`) makes the object and its system thread at once; the system thread
// runs nothing until `Resume`. Only `CreateSuspended == true` is supported: in C++ the derived
// part of the object does not exist yet when the base constructor ends, so a thread that
// started there could run `Execute` on a half-built object. A creation failure raises EThread
// "Thread creation error: <the system's error text>". When the constructor of a derived class
// raises after the base constructor has made the system thread, the base destructor tells that
// thread, still suspended, to end without touching the object (no Execute, no DoTerminate) and
// joins it: the exception comes out of `new` and no system thread is left behind; the thread
// counts as made, ended and freed.
//
// Stack: a class that does not ask gets the system's default stack (the main thread's stack
// limit, 8 MiB on a usual Linux), which is what an `Execute` of unknown depth needs. A class
// whose `Execute` is known to be shallow may ask for less: a small stack is cheaper to make and
// to end, and the thread library keeps a bounded cache of freed stacks that many small ones fit
// in, where a few default ones already overflow it and every new thread then maps its own.
//
// The end of a thread, after `Execute` returns or raises, in this order: an exception that left
// `Execute` is kept as `FatalException` (the very object, nothing is reported); the thread reads
// `FreeOnTerminate` and `ReturnValue`; it calls `DoTerminate` (which synchronizes `OnTerminate`
// when one is set); it marks itself finished; it sets the process-wide synchronize event; it
// frees itself if `FreeOnTerminate` was true; and the system thread ends with `ReturnValue` as
// its exit code. After it signals that end it touches nothing of the object, so the object may
// be freed as soon as `WaitFor` has returned.
//
// Who may call what:
//   Resume, WaitFor, Terminate, Free    any thread other than the thread itself;
//   Execute                             the system thread only (the class calls it);
//   Synchronize                         the thread's own Execute; on the main thread it just
//                                       calls the method. Called on the object from any other
//                                       thread it raises EThread (checked in every build).
// Waiting for, or freeing, a thread that frees itself (`FreeOnTerminate`) is a misuse: the
// object may be gone before the call starts. Destroying a started thread object other than by
// `Free` or `FreeOnTerminate` (one on the stack, say) while its Execute still runs cannot be
// made safe: the destructor writes one line that says so to the standard error and aborts. (If
// the system thread reaches Execute in the instant between the derived destructor and that
// check, the C++ runtime's own "pure virtual method called" may come first.)
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <exception>
#include <memory>

#include "platform/threads/ThreadMethod.h"

namespace sync_internals {
struct TThreadHandle;
}

class TThread {
 public:
  // Create, with the system's default stack. Raises EThread when the system thread cannot be
  // made.
  explicit TThread(bool CreateSuspended);
  // Create, with a stack of `StackSize` bytes (the system rounds it up to whole pages; below
  // PTHREAD_STACK_MIN it is refused with EThread "Thread creation error: Invalid argument").
  TThread(bool CreateSuspended, std::size_t StackSize);
  TThread(const TThread&) = delete;
  TThread& operator=(const TThread&) = delete;

  // Frees the object. For a thread that has not ended: sets Terminated and waits for its end
  // first (BLOCKS). A thread that was resumed is waited for with WaitFor (on the main thread it
  // services the queue). One that never was is let run its end, which runs no Execute but does
  // synchronize OnTerminate when one is set; on the main thread Free then runs that request of
  // its own and no other: it runs no pass, so requests of other threads stay queued, unrun.
  void Free();

  // Starts a thread made suspended; does nothing to a thread already started.
  void Resume();

  // BLOCKS until the thread has ended and returns its exit code. On the main thread it keeps
  // servicing the synchronize queue while it waits: it waits for the thread's end and the
  // synchronize event at once, runs a pass when the event fires, and restarts the wait every
  // 1000 ms. On any other thread it waits without limit and services nothing.
  int WaitFor();

  // Asks `Execute` to stop; it is up to `Execute` to look at `Terminated`.
  void Terminate();

  bool Finished() const;

  // Read by the thread as it ends; set it from Execute (or before Resume).
  bool FreeOnTerminate = false;
  // Becomes the exit code; set it from Execute.
  int ReturnValue = 0;
  std::atomic<bool> Terminated{false};
  // The exception that left Execute, if any; read it after WaitFor has returned.
  std::exception_ptr FatalException;
  // Run on the main thread (through Synchronize) as the thread ends, when not empty.
  TThreadMethod OnTerminate;

  // Process-wide counts of thread objects and system threads, for tests and diagnostics.
  struct TCounts {
    long Created;  // objects made
    long Ended;    // system threads that have signalled their end
    long Freed;    // objects freed
  };
  static TCounts Counts();

 protected:
  virtual ~TThread();  // through Free only
  virtual void Execute() = 0;
  virtual void DoTerminate();

  // Runs `Method` on the main thread and BLOCKS until it has finished there; raises again, as
  // the same object, whatever the method raised. On the main thread it calls `Method` at once.
  // On a thread other than the object's own it raises EThread and queues nothing.
  void Synchronize(TThreadMethod Method);

  // Raises EThread "<Operation>: called on a thread object from another thread; ..." unless
  // called on the object's own thread. For synchronizing operations of derived classes.
  void RequireOwnThread(const char* Operation) const;

 private:
  enum class TState { Suspended, Running, Finished };

  static void* ThreadProc(void* Object) noexcept;  // the system thread's entry
  int RunToEnd();
  void EndNeverStarted();  // BLOCKS
  static void OpenResumeGate(sync_internals::TThreadHandle& Keep);
  void CallOnTerminate();
  bool IsOwnThread() const;

  std::atomic<TState> State{TState::Suspended};
  std::shared_ptr<sync_internals::TThreadHandle> Handle;
  pthread_t System{};  // made last, once everything it reads exists; joined or detached once
};
