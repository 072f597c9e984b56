// TThreadPtr and Start: a thread object owned by a handle, freed the way Free frees it.
//
//   auto Worker = safesync::Start<TMyThread>(Args...);  // made suspended, then resumed
//   ...
//   // leaving the scope frees it: Terminated is set, the handle waits for the end, then frees
//
// `TThreadPtr<T>` is a `std::unique_ptr<T>` whose deleter calls `Free`: for a thread that has not
// ended, Free sets `Terminated` and BLOCKS until its Execute has returned (on the main thread the
// wait keeps servicing the synchronize queue, as WaitFor does), then frees the object. Nothing
// is cut short: a worker that never looks at `Terminated` is waited for as long as it runs. The
// handle moves like a unique_ptr; `release()` hands the object back to code that frees it the
// classic way (`Free`), and `TThreadPtr<T>(new T(true))` adopts one made so.
//
// Who may call what:
//   Start         any thread; raises what T's constructor raises (EThread when the system
//                 thread cannot be made), and then nothing is left behind.
//   the handle    its destruction (or reset) follows Free's rules: any thread other than the
//                 thread itself, and on the main thread only where a wait that runs requests
//                 may run (not inside a method of a thread the worker waits for).
// A thread under a handle must not free itself: Start refuses one whose FreeOnTerminate is set
// (EThread, the object freed), and an Execute that sets FreeOnTerminate leaves the handle
// holding an object that may be gone (as Free on such a thread would).
#pragma once

#include <concepts>
#include <memory>
#include <utility>

#include "safesync/Exceptions.h"
#include "safesync/Thread.h"

namespace safesync {

// The deleter of TThreadPtr: Free, which waits for a thread that has not ended (see above).
struct TFreeThread {
  void operator()(TThread* Thread) const { Thread->Free(); }
};

// T may be incomplete where the handle is declared (a member of a form, say), as with unique_ptr;
// it must be a TThread where the handle is reset or destroyed.
template <class T>
using TThreadPtr = std::unique_ptr<T, TFreeThread>;

// Makes a T with `new T(Args...)` (its constructor makes it suspended, as every TThread is
// made), resumes it and returns the handle that owns it.
template <std::derived_from<TThread> T, class... TArgs>
requires requires(TArgs&&... Args) { new T(std::forward<TArgs>(Args)...); }
TThreadPtr<T> Start(TArgs&&... Args) {
  TThreadPtr<T> Thread(new T(std::forward<TArgs>(Args)...));
  if (Thread->FreeOnTerminate) {
    Thread->FreeOnTerminate = false;  // not resumed yet: the handle frees it as it unwinds
    throw EThread(
        "Start: the thread frees itself (FreeOnTerminate), so no handle can own it; "
        "make it with new and Resume it");
  }
  Thread->Resume();
  return Thread;
}

}  // namespace safesync
