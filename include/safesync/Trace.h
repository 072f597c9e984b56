// A trace of the synchronize machinery: what each thread did, and when, in a ring of its own.
//
// Off by default. Every trace point is `if (TraceOn()) TraceRecord(...)`: when off it costs one
// relaxed load of a process-wide flag. When on, the calling thread appends one fixed-size record
// (a steady_clock time in ns, what happened, the thread object it concerns, two numbers) to its
// own ring, without a lock: only the owner writes its ring. It holds the last kMainRingEvents
// records on the main thread and the last kWorkerRingEvents on any other; older ones are
// overwritten and counted as dropped.
//
// Where rings come from: the thread that makes a TThread makes the new thread's ring with it
// (its ThreadMade record; std::bad_alloc from there fails the TThread's construction), so a
// worker records with no allocation of its own, and gives it back as it ends, with none either.
// Any other thread (the main thread, a tool's own) gets its ring on its first record, which may
// then raise std::bad_alloc; it is given back when that thread exits. The calling thread finds
// its ring through a plain thread_local pointer, with no destructor to register.
//
// Recording never waits for a snapshot. The registry's lock is taken by a thread's first record,
// by the records of a TThread's making, start and free (to hand over its ring and its name), and
// as a thread gives its ring back; every holder holds it only to link, unlink or name rings. A
// snapshot holds it just to list the rings, and copies their records after letting it go.
//
// Any thread may take a copy of every ring at any moment (TraceSnapshot), also while the main
// thread is frozen: each slot carries a sequence number that the owner makes odd while it
// writes the slot and sets to the slot's even final value afterwards, so the reader keeps only
// slots it saw whole and in place, and counts the ones that were overwritten under it as
// dropped. Every field is an atomic, so a concurrent copy is race-free (ThreadSanitizer agrees).
// While a copy is under way no ring is freed or made again for another thread.
//
// The ring of a thread that ends moves to a retired list and is kept until a snapshot is taken
// with `DropRetired` (the trace has been written); at most kMaxRetiredRings are kept, the oldest
// go first and are counted, and up to 64 of them are kept to be made again for threads to come.
// So memory stays bounded however many threads come and go: at most kMainRingEvents +
// kWorkerRingEvents * (threads alive that recorded + threads made and not yet started +
// kMaxRetiredRings + 64) slots of 48 bytes (with the figures below: 768 KiB + 24 KiB per ring,
// so about 26 MiB once 1024 rings are retired).
//
// Names: the program may give a thread object a name (NameTracedThread); a thread's ring takes
// the name its thread object has when the thread starts running.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace safesync {

class TThread;

// What a record says; `Thread` is the thread object it concerns, A and B as listed.
enum class TTraceEvent : std::uint16_t {
  ThreadMade,        // on the maker's thread
  ThreadResumed,     // on the resumer's thread
  ThreadStarted,     // on the thread itself, before Execute
  ThreadEnded,       // on the thread itself, once finished
  ThreadFreed,       // wherever it is freed
  RequestQueued,     // worker: A request id
  RequestTaken,      // main: A request id, B pass << 32 | position in the batch (from 1)
  RequestStarted,    // main: A request id, B as RequestTaken
  RequestFinished,   // main: A request id, B 1 if the method raised
  RequestReleased,   // worker, once its Synchronize returns: A request id
  PassStarted,       // main: A pass number (from 1, every pass), B batch size
  PassEnded,         // main: A pass number, B batch size
  WaitForStarted,    // main: Thread the awaited thread
  WaitSliceStarted,  // main: A slice number (from 1)
  WaitSliceEnded,    // main: A slice number, B how it ended (TTraceWaitEnd)
  WaitForEnded,      // main
  GateWaiting,       // worker, before it waits at the SafeSynchronize gate
  GateClosed,        // worker, once it has closed the gate
  GateOpened,        // main, as it opens the gate for the request of Thread
  LoopTurn,          // main: A the turn's count
  SleepStarted,      // A milliseconds
  SleepEnded,        // A milliseconds
};
const char* Name(TTraceEvent Event);

enum class TTraceWaitEnd : std::uint64_t { ThreadEnded = 0, SyncEventSet = 1, TimedOut = 2 };

struct TTraceRecord {
  std::uint64_t TimeNs = 0;  // steady_clock
  TTraceEvent Event = TTraceEvent::ThreadMade;
  const TThread* Thread = nullptr;
  std::uint64_t A = 0;
  std::uint64_t B = 0;
};

inline constexpr std::size_t kMainRingEvents = 16384;
inline constexpr std::size_t kWorkerRingEvents = 512;
inline constexpr std::size_t kMaxRetiredRings = 1024;

namespace trace_internal {
// Read by every thread on every request, written only when tracing starts or stops: a cache
// line of its own, so that no variable the linker puts beside it, written on every request
// (PendingMethod, say), takes the line from the readers.
struct alignas(64) TRecordingFlag {
  std::atomic<bool> On{false};
};
inline TRecordingFlag Recording;
}  // namespace trace_internal

inline bool TraceOn() { return trace_internal::Recording.On.load(std::memory_order_relaxed); }

// Appends a record to the calling thread's ring. Any thread; call it only when TraceOn().
void TraceRecord(TTraceEvent Event, const TThread* Thread = nullptr, std::uint64_t A = 0,
                 std::uint64_t B = 0);

inline void Trace(TTraceEvent Event, const TThread* Thread = nullptr, std::uint64_t A = 0,
                  std::uint64_t B = 0) {
  if (TraceOn()) TraceRecord(Event, Thread, A, B);
}

// The calling thread records no more: its ring goes to the retired list now, not at its exit.
// TThread's threads call it as they end. Allocates nothing; never raises.
void TraceThreadEnding() noexcept;

// Recording on or off, for the whole process. Any thread.
void StartTracing();
void StopTracing();

// The name a thread's ring takes when that thread starts (see above). Any thread.
void NameTracedThread(const TThread* Thread, const std::string& Name);

struct TTraceRing {
  unsigned long SystemThreadId = 0;  // as CurrentThreadId gives it
  bool MainThread = false;
  bool Retired = false;               // its thread has ended
  const TThread* Owner = nullptr;     // the thread object, once it has started
  std::string Name;                   // empty when nobody named it
  std::uint64_t Dropped = 0;          // overwritten before this copy was taken
  std::vector<TTraceRecord> Records;  // oldest first
};

struct TTraceSnapshot {
  std::vector<TTraceRing> Rings;  // in the order they were made
  std::uint64_t RetiredRingsDropped = 0;
  std::uint64_t TakenAtNs = 0;  // steady_clock, as the copy was taken
};

enum class TRetiredRings { Keep, Drop };
// A copy of every ring. Holds the registry's lock only while it lists the rings (see above).
// With TRetiredRings::Drop the retired rings go once copied.
TTraceSnapshot TraceSnapshot(TRetiredRings Retired = TRetiredRings::Keep);

// Forgets every ring, live and retired, and every name; for tests, with no other thread
// recording.
void ResetTrace();

}  // namespace safesync
