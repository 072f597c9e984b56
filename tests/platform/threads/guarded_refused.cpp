// Compiled by the guarded_refused tests with clang and -Wthread-safety -Werror, never built into
// a program: data that a lock guards may only be touched with that lock held, and clang must
// refuse the build otherwise, for the annotated mutex (platform/threads/Mutex.h) and for the
// real structures that use it. KIND picks the case; the controls (0, 7, 9) hold every lock they
// need and must compile. The CMake table beside this file says what each refusal must say.
#include "platform/threads/Mutex.h"

#if KIND == 6 || KIND == 7
#include "platform/threads/StackCache.cpp"
#elif KIND == 8 || KIND == 9
#include "platform/threads/Trace.cpp"
#endif

#include <chrono>
#include <string>

using namespace safesync;
using namespace safesync::sync_internal;

namespace {

struct TCounter {
  TMutex Lock;
  int Count GUARDED_BY(Lock) = 0;
  TConditionVariable Changed;
};

void Bump(TCounter& C) REQUIRES(C.Lock) { ++C.Count; }

struct TNames {
  TSharedMutex Lock;
  std::string Named GUARDED_BY(Lock);
};

[[maybe_unused]] int Case(TCounter& C, TNames& N) {
#if KIND == 0
  {
    const TMutexLock Guard(C.Lock);
    Bump(C);
    C.Changed.WaitFor(C.Lock, std::chrono::milliseconds(1),
                      [&]() REQUIRES(C.Lock) { return C.Count > 0; });
  }
  {
    const TExclusiveLock Guard(N.Lock);
    N.Named = "written by the one writer";
  }
  const TSharedLock Reading(N.Lock);
  const TMutexLock Guard(C.Lock);
  return C.Count + static_cast<int>(N.Named.size());
#elif KIND == 1
  return C.Count;  // read without its lock
#elif KIND == 2
  const TSharedLock Reading(N.Lock);
  N.Named = "written by a reader";  // a reader may not write
  return 0;
#elif KIND == 3
  Bump(C);  // called without the lock it requires
  return 0;
#elif KIND == 4
  const TMutexLock Guard(C.Lock);
  // The predicate runs with the lock held, but does not say so.
  C.Changed.WaitFor(C.Lock, std::chrono::milliseconds(1), [&] { return C.Count > 0; });
  return 0;
#elif KIND == 5
  C.Lock.Lock();  // and never unlocked
  return 0;
#elif KIND == 6
  return static_cast<int>(Cache().KeptCount);  // the stack cache's, without its lock
#elif KIND == 7
  const TMutexLock Guard(Cache().Lock);
  return static_cast<int>(Cache().KeptCount);
#elif KIND == 8
  return static_cast<int>(Registry().Live.Size);  // the trace registry's, without its lock
#elif KIND == 9
  const TMutexLock Guard(RegistryLock);
  return static_cast<int>(Registry().Live.Size);
#endif
}

}  // namespace
