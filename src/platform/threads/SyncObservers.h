// Everything that watches the synchronize queue, in one place: the trace, the main thread's
// picture (which the watchdog and the dump read), and the testing observers of passes. The queue
// tells this sink what happens at each of its seams with one call, and calls nothing of theirs
// itself, so its own steps (push, take, run, answer) stand together.
//
// Who calls what, and what a failure does (the queue answers for the rest, see SyncQueue.h):
//   Queueing   the worker, before its push: gives a traced request its id and records it. May
//              raise (no memory for the worker's ring): then nothing is queued.
//   Released   the worker, once it has its answer. May raise (the trace).
//   TPass      the main thread, for a pass from right after its take until its end: shows the
//              batch to the pass observer first of all, then numbers the pass, puts its frame in
//              the picture and records it. The constructor may raise (an observer, no memory for
//              the picture or the trace); it leaves no frame behind then, nor does its end.
//   Starting   the main thread, right before a request's method: its position in the picture
//              and the trace's record. May raise (the trace): the method must not run then.
//   Finished   the main thread, right after the method. May raise (the trace).
#pragma once

#include <cstdint>

#include "platform/threads/SyncInternals.h"

namespace safesync {

namespace sync_internal {

void ObserveQueueing(TSyncNode& Request);
void ObserveReleased(const TSyncNode& Request);

// A pass's batch: its first request, the rest through Next, in arrival order.
class TObservedPass {
 public:
  TObservedPass(const TSyncNode* First, std::size_t Size);
  ~TObservedPass();
  TObservedPass(const TObservedPass&) = delete;
  TObservedPass& operator=(const TObservedPass&) = delete;

  std::uint64_t Number() const { return FNumber; }
  void Ended();  // the batch has run; may raise (the trace)

 private:
  std::uint64_t FNumber;
  std::size_t FSize;
};

// Position: the request's place in its pass's batch, from 1; 0 for one run outside a pass.
void ObserveStarting(const TSyncNode& Request, std::uint64_t Pass, std::uint64_t Position);
void ObserveFinished(const TSyncNode& Request);

}  // namespace sync_internal

}  // namespace safesync
