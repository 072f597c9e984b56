// TPairNames: names the demo's threads as the lab does, "click N pair P target" or "... source",
// for a program that only sees its threads being made (through the thread observer).
//
// The window's click handler makes a click's pairs in one go on the main thread, target then
// source, pair by pair; so a thread made on a later turn of the message loop than the one before
// it begins a new click. Every name it gives is also handed to the trace (NameTracedThread).
//
// Made and Freed come from the thread observer; NameOf from any thread (the watchdog's).
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

class TThread;

class TPairNames {
 public:
  // LoopTurn: the message loop's turn count, read on the thread that makes the threads.
  explicit TPairNames(std::function<unsigned long()> LoopTurn);

  void Made(const TThread* Thread);
  void Freed(const TThread* Thread);
  std::string NameOf(const TThread* Thread) const;

 private:
  std::function<unsigned long()> FLoopTurn;
  mutable std::mutex FLock;
  std::unordered_map<const TThread*, std::string> FNames;  // under FLock; threads not yet freed
  unsigned long FLastTurn = 0;                             // under FLock
  int FClick = 0;                                          // under FLock
  int FMadeInClick = 0;                                    // under FLock
};
