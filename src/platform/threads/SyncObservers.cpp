/*
 * Passes each step of a synchronize request or pass on to the trace, the main thread's picture and
 * an installed pass observer. A worker numbers its request before the push, and the later records
 * carry that id. On the main thread a TObservedPass brackets the batch, and each request's start
 * and finish fall inside its lifetime.
 */
#include "platform/threads/SyncObservers.h"

#include <atomic>
#include <vector>

#include "platform/threads/DiagnosticsInternals.h"
#include "platform/threads/TestingHooks.h"
#include "safesync/Trace.h"

namespace safesync {

namespace sync_internal {
namespace {

// Request ids for the trace, from 1; taken only while tracing.
std::atomic<std::uint64_t> NextTraceId{1};
// Every pass since start-up, from 1. Main thread only.
std::uint64_t PassCount = 0;

void CallPassObserver(const TSyncNode* First) {
  const auto Hook = PassObserverSlot.load(std::memory_order_acquire);
  if (Hook == nullptr) return;
  std::vector<TSyncRequest*> Order;
  // An empty pass still calls the hook, with an empty vector.
  for (const TSyncNode* Node = First; Node != nullptr; Node = Node->Next)
    Order.push_back(const_cast<TSyncNode*>(Node));
  Hook(Order);
}

void TracePassStarted(std::uint64_t Pass, const TSyncNode* First, std::size_t Size) {
  TraceRecord(TTraceEvent::PassStarted, nullptr, Pass, Size);
  std::uint64_t Position = 0;
  // Pass 3, position 2 gives 0x300000002.
  for (const TSyncNode* Node = First; Node != nullptr; Node = Node->Next)
    TraceRecord(TTraceEvent::RequestTaken, Node->Thread, Node->TraceId, Pass << 32 | ++Position);
}

}  // namespace

void ObserveQueueing(TSyncNode& Request) {
  if (!TraceOn()) return;
  Request.TraceId = NextTraceId.fetch_add(1, std::memory_order_relaxed);
  TraceRecord(TTraceEvent::RequestQueued, Request.Thread, Request.TraceId);
}

void ObserveReleased(const TSyncNode& Request) {
  if (Request.TraceId != 0) Trace(TTraceEvent::RequestReleased, Request.Thread, Request.TraceId);
}

TObservedPass::TObservedPass(const TSyncNode* First, std::size_t Size) : FSize(Size) {
  CallPassObserver(First);  // first of all: the seam right after the take
  // A raising pass observer uses up no number; a later failure does.
  FNumber = ++PassCount;
  diagnostics_internal::PassStarted(FNumber, First);  // may raise: then no frame is made
  try {
    if (TraceOn()) TracePassStarted(FNumber, First, Size);
  } catch (...) {
    // A constructor that raises gets no destructor call, so the frame is ended here.
    diagnostics_internal::FrameEnded();
    throw;
  }
}

TObservedPass::~TObservedPass() { diagnostics_internal::FrameEnded(); }

// Skipped when a request's observer raises, so such a pass gets no PassEnded record.
void TObservedPass::Ended() { Trace(TTraceEvent::PassEnded, nullptr, FNumber, FSize); }

void ObserveStarting(const TSyncNode& Request, std::uint64_t Pass, std::uint64_t Position) {
  // The picture counts from 0; without the test, position 0 would wrap round.
  if (Position != 0) diagnostics_internal::RequestStarting(Position - 1);
  Trace(TTraceEvent::RequestStarted, Request.Thread, Request.TraceId, Pass << 32 | Position);
}

void ObserveFinished(const TSyncNode& Request) {
  Trace(TTraceEvent::RequestFinished, Request.Thread, Request.TraceId, Request.Error ? 1 : 0);
}

}  // namespace sync_internal

}  // namespace safesync
