#include "watch/ThreadRoster.h"

#include <algorithm>

#include "safesync/SafeSyncThread.h"
#include "safesync/Thread.h"

namespace safesync::watch_internal {

using sync_internal::TMutexLock;

void TThreadRoster::Made(const TThread* Thread) {
  const TMutexLock Guard(FLock);
  FThreads[Thread] = {FMade++, "", TLife::Made, nullptr};
}

void TThreadRoster::Starting(const TThread* Thread) noexcept {
  // On the thread itself, after Resume: the object is whole and its name written. This runs
  // where nothing may raise (a thread's start): with no memory for the copy it stays unnamed.
  std::string Name;
  try {
    Name = Thread->Name();
  } catch (...) {
  }
  const auto* Safe = dynamic_cast<const TSafeSyncThread*>(Thread);
  const TMutexLock Guard(FLock);
  auto It = FThreads.find(Thread);
  if (It == FThreads.end()) {
    // Made before the roster was fed (a watch made after the thread): listed from its start.
    try {
      It = FThreads.emplace(Thread, TKnown{FMade++, "", TLife::Made, nullptr}).first;
    } catch (...) {
      return;  // no memory: it stays unknown, as a thread made before the roster is
    }
  }
  It->second.Name = std::move(Name);
  It->second.Life = TLife::Running;
  It->second.Safe = Safe;
}

void TThreadRoster::Ended(const TThread* Thread) noexcept {
  const TMutexLock Guard(FLock);
  auto It = FThreads.find(Thread);
  if (It == FThreads.end()) return;
  It->second.Life = TLife::Ended;
  It->second.Safe = nullptr;  // from here on it may be freed at any moment
}

void TThreadRoster::Freed(const TThread* Thread) noexcept {
  const TMutexLock Guard(FLock);
  FThreads.erase(Thread);
}

std::string TThreadRoster::NameOf(const TThread* Thread) const {
  const TMutexLock Guard(FLock);
  auto It = FThreads.find(Thread);
  if (It == FThreads.end()) return "an unknown thread";
  return It->second.Name.empty() ? "an unnamed thread" : It->second.Name;
}

std::vector<TThreadRoster::TEntry> TThreadRoster::Threads() const {
  std::vector<std::pair<unsigned long, TEntry>> Listed;
  {
    const TMutexLock Guard(FLock);
    Listed.reserve(FThreads.size());
    for (const auto& [Thread, K] : FThreads) {
      // Safe is set only between its start and its end, when the object cannot go.
      const bool AtGate = K.Safe != nullptr && K.Safe->WaitingAtGate();
      Listed.push_back({K.Order, {Thread, K.Name, K.Life, AtGate}});
    }
  }
  std::sort(Listed.begin(), Listed.end(),
            [](const auto& X, const auto& Y) { return X.first < Y.first; });
  std::vector<TEntry> Out;
  Out.reserve(Listed.size());
  for (auto& [Order, Entry] : Listed) Out.push_back(std::move(Entry));
  return Out;
}

TThreadRoster& ThreadRoster() {
  static auto* const Roster = new TThreadRoster;
  return *Roster;
}

void ObserveThreadInRoster(const TThread* Thread, sync_internal::TThreadEvent Event) {
  TThreadRoster& R = ThreadRoster();
  switch (Event) {
    case sync_internal::TThreadEvent::Made:
      R.Made(Thread);
      break;
    case sync_internal::TThreadEvent::Starting:
      R.Starting(Thread);
      break;
    case sync_internal::TThreadEvent::Ended:
      R.Ended(Thread);
      break;
    case sync_internal::TThreadEvent::Freed:
      R.Freed(Thread);
      break;
  }
}

}  // namespace safesync::watch_internal
