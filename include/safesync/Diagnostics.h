// A read-only picture of the thread machinery, for diagnostics: what the main thread is doing
// inside the synchronize machinery.
//
// SnapshotMainThread may be called from any thread at any time. The main thread keeps the
// picture up to date as it goes: a short uncontended lock as a pass starts and ends, and one
// relaxed store as each request of a batch starts. Taking a snapshot holds that lock only while
// the picture is copied, so it never waits on a running method and never changes what runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace safesync {

class TThread;

// One level of the main thread's stack inside the machinery, outermost first.
struct TMainFrame {
  enum class TKind { Pass, WaitFor };
  TKind Kind = TKind::Pass;
  // Pass: its number, counted process-wide from 1 in the order passes start (empty ones too);
  // the trace numbers its passes the same way.
  std::uint64_t Pass = 0;
  // Pass: the batch it took, by the thread that queued each request, in queue order, and the
  // position of the request running now (requests after it are held, not yet run).
  std::vector<const TThread*> Batch;
  std::size_t Running = 0;
  // WaitFor: the thread waited for.
  const TThread* Awaited = nullptr;
};

struct TMainThreadPicture {
  std::vector<TMainFrame> Frames;   // outermost first; empty when the main thread is outside
  unsigned long PassesStarted = 0;  // every pass since start-up, empty ones included
};

TMainThreadPicture SnapshotMainThread();

// Where a thread's request is held, if it is: in the pass at Frames[Frame], at Position of its
// batch, behind the request running there.
struct THeldRequest {
  std::size_t Frame;
  std::size_t Position;
};
// Looks for `Thread`'s request among the held (not yet run) requests of the passes in
// Frames[0, Below). Returns false when it is not held there.
bool FindHeldRequest(const TMainThreadPicture& Picture, const TThread* Thread, std::size_t Below,
                     THeldRequest& Held);

}  // namespace safesync
