#include "watch/ThreadNames.h"

#include "platform/threads/Thread.h"

void TThreadNames::Made(const TThread* Thread) {
  std::lock_guard Guard(FLock);
  FAlive.insert(Thread);
}

void TThreadNames::Freed(const TThread* Thread) {
  std::lock_guard Guard(FLock);
  FAlive.erase(Thread);
}

std::string TThreadNames::NameOf(const TThread* Thread) const {
  // Freed waits for this lock before the object goes, so the object outlives the look.
  std::lock_guard Guard(FLock);
  if (FAlive.count(Thread) == 0) return "an unknown thread";
  const std::string& Name = Thread->Name();
  return Name.empty() ? "an unnamed thread" : Name;
}
