/*
 * Numbers threads by click and pair in the order they are made, under one lock.
 */
#include "watch/PairNames.h"

#include "platform/threads/Trace.h"

TPairNames::TPairNames(std::function<unsigned long()> LoopTurn) : FLoopTurn(std::move(LoopTurn)) {}

void TPairNames::Made(const TThread* Thread) {
  const unsigned long Turn = FLoopTurn();
  std::string Name;
  {
    std::lock_guard Guard(FLock);
    // The FClick test lets the very first thread open click 1 even if the loop's turn is still 0.
    if (FClick == 0 || Turn != FLastTurn) {
      ++FClick;
      FMadeInClick = 0;
      FLastTurn = Turn;
    }
    // Thread counts 0, 1, 2 give pair 1 target, pair 1 source, pair 2 target.
    const int Pair = FMadeInClick / 2 + 1;
    Name = "click " + std::to_string(FClick) + " pair " + std::to_string(Pair) +
           (FMadeInClick % 2 == 0 ? " target" : " source");
    ++FMadeInClick;
    FNames[Thread] = Name;
  }
  if (TraceOn()) NameTracedThread(Thread, Name);
}

void TPairNames::Freed(const TThread* Thread) {
  std::lock_guard Guard(FLock);
  FNames.erase(Thread);
}

std::string TPairNames::NameOf(const TThread* Thread) const {
  std::lock_guard Guard(FLock);
  auto It = FNames.find(Thread);
  return It == FNames.end() ? "an unknown thread" : It->second;
}
