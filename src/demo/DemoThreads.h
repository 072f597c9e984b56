// The four worker threads that the window starts, as two pairs of the same shape.
//
// In each pair the target asks the main thread for a one-millisecond pause, and the source asks
// the main thread to wait for its target to end and then to free it. The plain pair makes both
// requests with `Synchronize` and can freeze the main thread for good: it does whenever a
// source's WaitForTarget runs while its target's PauseBriefly is held, unrun, in a batch taken
// earlier (the same batch, or one of a pass that encloses the current one). The safe pair makes
// them with `SafeSynchronize` and always ends.
//
// Ownership: a source frees itself when it ends (it sets FreeOnTerminate first thing in
// Execute); its target is freed by the source's WaitForTarget, on the main thread, right after
// WaitFor has seen it end. Whoever starts a pair keeps no reference to either thread.
//
// Make both suspended, target first; resume the target, then the source.
//
// The safe classes repeat their plain twins' bodies on purpose: the two pairs must differ only
// in their base class and in the synchronize call they make.
//
// Stack: all four ask for kDemoThreadStackSize. Their Execute is one synchronized call deep;
// a click makes twenty threads, and twenty default stacks of 8 MiB overflow the thread library's
// cache of freed stacks, so every click would map, protect and unmap fresh ones.
#pragma once

#include <cstddef>

#include "platform/threads/Sanitizers.h"
#include "safesync/SafeSyncThread.h"
#include "safesync/Thread.h"

// The sanitizers put their own frames and red zones on the thread's stack: give them room.
inline constexpr std::size_t kDemoThreadStackSize = kUnderASanitizer ? 1024 * 1024 : 64 * 1024;

class TTargetThread : public safesync::TThread {
 public:
  explicit TTargetThread(bool CreateSuspended)
      : safesync::TThread(CreateSuspended, kDemoThreadStackSize) {}
  void PauseBriefly();  // main thread

 protected:
  void Execute() override;
};

class TSourceThread : public safesync::TThread {
 public:
  explicit TSourceThread(TTargetThread* ATarget);
  void WaitForTarget();  // main thread; BLOCKS until the target has ended

 protected:
  void Execute() override;

 private:
  TTargetThread* FTarget;
};

class TSafeTargetThread : public safesync::TSafeSyncThread {
 public:
  explicit TSafeTargetThread(bool CreateSuspended)
      : safesync::TSafeSyncThread(CreateSuspended, kDemoThreadStackSize) {}
  void PauseBriefly();  // main thread

 protected:
  void Execute() override;
};

class TSafeSourceThread : public safesync::TSafeSyncThread {
 public:
  explicit TSafeSourceThread(TSafeTargetThread* ATarget);
  void WaitForTarget();  // main thread; BLOCKS until the target has ended

 protected:
  void Execute() override;

 private:
  TSafeTargetThread* FTarget;
};
