// TThread: the base class of every worker thread.
//
// Life of a thread object (on the heap, made with `new`, freed with `Free`; or made and owned by
// a handle, `Start<T>(...)` in safesync/OwnedThread.h, whose destruction calls `Free`):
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
// counts as made, ended and freed. The first creation in the process also asks the kernel to put
// the process on its global futex hash, which stays fast with thousands of threads asleep (see
// Futex.h; best-effort).
//
// Stack: a class that does not ask gets the system's default stack (the main thread's stack
// limit, 8 MiB on a usual Linux), which is what an `Execute` of unknown depth needs. A class
// whose `Execute` is known to be shallow may ask for less: it then gets a stack of this layer's
// own, above a guard page that faults on any touch, and once its thread has been joined (or,
// freeing itself, has ended) that stack is kept for the next thread of the same size, up to a
// bound on the memory kept, so that threads made and ended over and over map no new stacks.
//
// The end of a thread, after `Execute` returns or raises, in this order: an exception that left
// `Execute` is kept as `FatalException` (the very object, nothing is reported); the thread reads
// `FreeOnTerminate` and `ReturnValue`; it calls `DoTerminate` (which synchronizes `OnTerminate`
// when one is set); it marks itself finished; it sets the process-wide synchronize event; it
// frees itself if `FreeOnTerminate` was true; and the system thread ends with `ReturnValue` as
// its exit code. After it signals that end it touches nothing of the object, so the object may
// be freed as soon as `WaitFor` has returned.
//
// Names: whoever makes a thread may name it (SetName) before resuming it. The name is what the
// trace and the diagnostics show; the system thread takes a short form of it (at most 15 bytes,
// the system's limit) as its own name as it starts, which is what debuggers (`info threads`),
// `top -H` and /proc/PID/task/*/comm show. An unnamed thread keeps the name it inherited.
//
// Who may call what:
//   SetName                             the thread that made it, before Resume;
//   Resume, WaitFor, Terminate, Free    any thread other than the thread itself;
//   Execute                             the system thread only (the class calls it);
//   Synchronize                         the thread's own Execute; on the main thread it just
//                                       calls the method (or the callable). Called on the object
//                                       from any other thread it raises EThread (checked in
//                                       every build).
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
#include <string>
#include <string_view>

#include "safesync/ThreadMethod.h"

namespace safesync {

namespace sync_internal {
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

  // Names the thread (see above). `SystemName` is the system thread's name, cut to 15 bytes;
  // empty: the first 15 bytes of `Name`. Raises EThread once the thread has been resumed (its
  // system thread may be reading the name by then). With tracing on, the trace learns it too.
  void SetName(std::string_view Name, std::string_view SystemName = {});
  // The name given, empty if none. Any thread that the object was handed to after SetName (a
  // request it queued, a pass that took it, a WaitFor for it), while the object exists.
  const std::string& Name() const { return FName; }

  // Starts a thread made suspended; does nothing to a thread already started.
  void Resume();

  // BLOCKS until the thread has ended and returns its exit code. On the main thread it keeps
  // servicing the synchronize queue while it waits: it waits for the thread's end and the
  // synchronize event at once, runs a pass when the event fires, and restarts the wait every
  // 1000 ms. On any other thread it waits without limit and services nothing. The exit code is
  // what tells a thread that failed (ReturnValue) from one that did not: look at it, or cast the
  // call to void to say it does not matter.
  [[nodiscard]] int WaitFor();

  // Asks `Execute` to stop; it is up to `Execute` to look at `Terminated`.
  void Terminate() noexcept;

  bool Finished() const noexcept;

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
  // The same for any callable with no arguments, a lambda say: it runs on the main thread in
  // the same order, with the same exceptions, as a TThreadMethod would, and what it returns is
  // returned here (a value; a callable that returns a reference is refused at compile time).
  // Allocates nothing: the request refers to the callable where it is, and the result is built
  // in a slot on this call's frame; both live until this call returns.
  template <thread_method_internal::SyncCallable TCallable>
  thread_method_internal::SyncResult<TCallable> Synchronize(TCallable&& Callable) {
    return thread_method_internal::CallThrough(Callable,
                                               [this](TThreadMethod M) { Synchronize(M); });
  }

  // Raises EThread "<Operation>: called on a thread object from another thread; ..." unless
  // called on the object's own thread. For synchronizing operations of derived classes.
  void RequireOwnThread(const char* Operation) const;

 private:
  enum class TState { Suspended, Running, Finished };

  static void* ThreadProc(void* Object) noexcept;  // the system thread's entry
  int RunToEnd();
  void EndNeverStarted();  // BLOCKS
  static void OpenResumeGate(sync_internal::TThreadHandle& Keep);
  void CallOnTerminate();
  bool IsOwnThread() const;
  void GiveBackOwnStack();  // once the system thread has been joined

  std::atomic<TState> State{TState::Suspended};
  std::string FName;          // written before Resume only
  char FSystemName[16] = {};  // the same; empty: the system thread is not renamed
  std::shared_ptr<sync_internal::TThreadHandle> Handle;
  pthread_t System{};  // made last, once everything it reads exists; joined or detached once
  // The stack of the thread layer's own that the system thread runs on; null: the system's own.
  void* StackBase = nullptr;
  std::size_t StackBytes = 0;
};

}  // namespace safesync
