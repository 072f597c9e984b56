#include "watch/Watchdog.h"

#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <new>
#include <sstream>

#include "platform/threads/DiagnosticsInternals.h"

namespace safesync {

namespace {

// The pass below Frames[Below] whose running request is Thread's own, if there is one.
bool FindRunningRequest(const TMainThreadPicture& Picture, const TThread* Thread, std::size_t Below,
                        THeldRequest& Running) {
  // Frames run outermost first, so the indexes under Below are the frames that enclose the wait.
  // With pass 7 running its only request, C1's, at frame 0, WaitFor(C2) at 1, pass 8 running C0's
  // at 2 and WaitFor(C1) at 3, the search for C1 with Below 3 gives frame 0, position 0.
  for (std::size_t Frame = 0; Frame < Below && Frame < Picture.Frames.size(); ++Frame) {
    const TMainFrame& F = Picture.Frames[Frame];
    if (F.Kind == TMainFrame::TKind::Pass && F.Running < F.Batch.size() &&
        F.Batch[F.Running] == Thread) {
      Running = {Frame, F.Running};
      return true;
    }
  }
  return false;
}

}  // namespace

std::vector<TStuckWait> FindStuckWaits(const TMainThreadPicture& Picture) {
  std::vector<TStuckWait> Stuck;
  for (std::size_t I = 0; I < Picture.Frames.size(); ++I) {
    const TMainFrame& F = Picture.Frames[I];
    if (F.Kind != TMainFrame::TKind::WaitFor) continue;
    THeldRequest At{};
    // The held case is tried first, so a wait gets one entry at most; a wait that matches neither
    // case can still end and is left out.
    if (FindHeldRequest(Picture, F.Awaited, I, At))
      Stuck.push_back({TStuckWait::TKind::Held, I, F.Awaited, At});
    else if (FindRunningRequest(Picture, F.Awaited, I, At))
      Stuck.push_back({TStuckWait::TKind::Enclosing, I, F.Awaited, At});
  }
  return Stuck;
}

}  // namespace safesync

namespace safesync::watch_internal {

namespace {
// The first look of the watchdog's sleep: a plain read of the count, odd while a frame is open.
bool MainThreadInsideMachinery() { return diagnostics_internal::OutermostFrameChanges() % 2 == 1; }
}  // namespace

std::string DescribeFrames(const TMainThreadPicture& Picture, const TThreadNamer& NameOf) {
  std::ostringstream Out;
  std::string Indent = "  ";
  for (const TMainFrame& F : Picture.Frames) {
    if (F.Kind == TMainFrame::TKind::Pass) {
      Out << Indent << "pass " << F.Pass << ": batch of " << F.Batch.size() << ", running position "
          << F.Running + 1;
      // A running index at or past the batch's end has no request to name, so the name is dropped
      // instead of reading beyond the batch.
      if (F.Running < F.Batch.size()) Out << " (" << NameOf(F.Batch[F.Running]) << ")";
      Out << "\n";
    } else {
      Out << Indent << "WaitFor(" << NameOf(F.Awaited) << ")\n";
    }
    Indent += "  ";
  }
  return Out.str();
}

std::string DescribeStuckWaits(const TMainThreadPicture& Picture,
                               const std::vector<TStuckWait>& Stuck, const TThreadNamer& NameOf) {
  std::ostringstream Out;
  for (const TStuckWait& S : Stuck) {
    const TMainFrame& Holder = Picture.Frames[S.Held.Frame];
    Out << "  WaitFor(" << NameOf(S.Awaited) << "): ";
    if (S.Kind == TStuckWait::TKind::Held) {
      Out << "that thread's own request is held at position " << S.Held.Position + 1
          << " of the batch of pass " << Holder.Pass << ", behind the request running at "
          << "position " << Holder.Running + 1
          << ". The pass goes on only when the wait ends, and the wait ends only once that "
             "request has run.\n";
    } else {
      Out << "waits for a thread whose own method is an enclosing frame: that thread's request "
             "is the one running at position "
          << S.Held.Position + 1 << " of the batch of pass " << Holder.Pass
          << ", below this wait on the main thread's stack. The thread ends only once that "
             "method returns, and the method returns only once this wait has ended.\n";
    }
  }
  return Out.str();
}

std::string DescribeFreeze(const TFreezeDiagnosis& D, const TThreadNamer& NameOf) {
  return "FROZEN: the main thread has been away from the message loop for " +
         std::to_string(D.AwayFromLoop.count()) + " ms, in a WaitFor that can never end.\n" +
         "Main thread, outermost first:\n" + DescribeFrames(D.Picture, NameOf) +
         "Why it cannot end:\n" + DescribeStuckWaits(D.Picture, D.Stuck, NameOf);
}

namespace {
const char* KindName(TStuckWait::TKind Kind) {
  return Kind == TStuckWait::TKind::Held ? "held_in_batch" : "awaited_method_encloses_wait";
}
}  // namespace

nlohmann::ordered_json FreezeJson(const TFreezeDiagnosis& D, const TThreadNamer& NameOf) {
  nlohmann::ordered_json Frames = nlohmann::ordered_json::array();
  for (std::size_t I = 0; I < D.Picture.Frames.size(); ++I) {
    const TMainFrame& F = D.Picture.Frames[I];
    if (F.Kind == TMainFrame::TKind::Pass) {
      Frames.push_back({{"pass", F.Pass},
                        {"batch_size", F.Batch.size()},
                        {"running_position", F.Running + 1},
                        {"running", F.Running < F.Batch.size() ? NameOf(F.Batch[F.Running]) : ""}});
    } else {
      Frames.push_back({{"wait_for", NameOf(F.Awaited)}});
    }
  }
  nlohmann::ordered_json Stuck = nlohmann::ordered_json::array();
  for (const TStuckWait& S : D.Stuck) {
    nlohmann::ordered_json W{{"kind", KindName(S.Kind)}, {"awaited", NameOf(S.Awaited)}};
    // A held wait needs two positions, the awaited request's and that of the request running ahead
    // of it. In an enclosing wait the awaited request is itself the running one, so Held.Position
    // serves as the running position.
    if (S.Kind == TStuckWait::TKind::Held) {
      W["held_in_pass"] = D.Picture.Frames[S.Held.Frame].Pass;
      W["held_position"] = S.Held.Position + 1;
      W["running_position"] = D.Picture.Frames[S.Held.Frame].Running + 1;
    } else {
      W["running_in_pass"] = D.Picture.Frames[S.Held.Frame].Pass;
      W["running_position"] = S.Held.Position + 1;
    }
    Stuck.push_back(std::move(W));
  }
  return {{"away_from_loop_ms", D.AwayFromLoop.count()},
          {"frames", std::move(Frames)},
          {"stuck_waits", std::move(Stuck)}};
}

// The new thread may call Heartbeat before the constructor returns, and both callbacks run on it,
// so what they capture must be ready by then and outlive the watchdog.
TWatchdog::TWatchdog(std::chrono::milliseconds Limit, std::function<unsigned long()> Heartbeat,
                     std::function<void(const TFreezeDiagnosis&)> OnFreeze)
    : FLimit(Limit),
      FHeartbeat(std::move(Heartbeat)),
      FOnFreeze(std::move(OnFreeze)),
      FThread([this](std::stop_token Stop) { Watch(Stop); }) {}

// Wakes Watch from its sleep outside the machinery, then (the jthread) asks it to stop and joins.
TWatchdog::~TWatchdog() {
  FStopping.store(true, std::memory_order_seq_cst);  // before the look at the sleepers
  diagnostics_internal::WakeWatchdogsToStop();
}

void TWatchdog::Watch(std::stop_token Stop) {
  ::pthread_setname_np(::pthread_self(), "freeze watch");
  using Clock = std::chrono::steady_clock;
  const auto Poll = std::min(FLimit / 10, std::chrono::milliseconds(50));
  std::mutex Lock;
  std::condition_variable_any Wake;
  unsigned long LastBeat = FHeartbeat();
  auto Since = Clock::now();
  // Whether the heartbeat has moved since the last look; if so, the away time starts again.
  const auto Moved = [&] {
    const unsigned long Beat = FHeartbeat();
    if (Beat == LastBeat) return false;
    LastBeat = Beat;
    Since = Clock::now();
    return true;
  };
  std::unique_lock Guard(Lock);
  for (;;) {
    // A main thread outside the machinery cannot be frozen: no look until it enters again. The
    // heartbeat is read again then, as a poll would have; one that stood still all the while
    // (a loop that did not turn) keeps its away time.
    if (!MainThreadInsideMachinery()) {
      diagnostics_internal::SleepWhileMainThreadOutside(FStopping);
      if (FStopping.load(std::memory_order_seq_cst)) return;
      Moved();
    }
    Wake.wait_for(Guard, Stop, Poll, [] { return false; });  // a stoppable sleep of Poll
    if (Stop.stop_requested()) return;
    if (Moved()) continue;
    const auto Away = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - Since);
    if (Away < FLimit) continue;
    TFreezeDiagnosis D{{}, {}, Away};
    try {
      D.Picture = SnapshotMainThread();
      D.Stuck = FindStuckWaits(D.Picture);
    } catch (const std::bad_alloc&) {
      continue;  // no memory for the picture now: look again at the next poll
    }
    if (D.Stuck.empty()) continue;  // away, but in a wait that can still end
    FOnFreeze(D);
    return;
  }
}

}  // namespace safesync::watch_internal
