// TThreadNames: the names of the thread objects that exist now, for a watchdog that must name a
// thread it only knows by address.
//
// The names are the ones the threads' makers gave them (TThread::SetName; the demo's click
// handler names its pairs). A watchdog cannot ask a thread object that may already be freed, so
// this keeps the set of objects that exist, fed by the thread observer, and asks an object for
// its name only while it is known to exist.
//
// Made and Freed come from the thread observer; NameOf from any thread (the watchdog's), for a
// thread the caller was handed after it was named (see TThread::Name).
#pragma once

#include <mutex>
#include <string>
#include <unordered_set>

class TThread;

class TThreadNames {
 public:
  void Made(const TThread* Thread);
  void Freed(const TThread* Thread);
  // The thread's name; "an unnamed thread" or "an unknown thread" when it has none or is gone.
  std::string NameOf(const TThread* Thread) const;

 private:
  mutable std::mutex FLock;
  std::unordered_set<const TThread*> FAlive;  // under FLock; made and not yet freed
};
