#include "watch/Watchdog.h"

#include <condition_variable>
#include <mutex>
#include <sstream>

std::vector<TStuckWait> FindStuckWaits(const TMainThreadPicture& Picture) {
  std::vector<TStuckWait> Stuck;
  for (std::size_t I = 0; I < Picture.Frames.size(); ++I) {
    const TMainFrame& F = Picture.Frames[I];
    if (F.Kind != TMainFrame::TKind::WaitFor) continue;
    THeldRequest Held{};
    if (FindHeldRequest(Picture, F.Awaited, I, Held)) Stuck.push_back({I, F.Awaited, Held});
  }
  return Stuck;
}

namespace {

// Passes are numbered from the outermost, 1 up; positions in a batch from 1.
std::vector<std::size_t> PassNumbers(const TMainThreadPicture& Picture) {
  std::vector<std::size_t> Numbers(Picture.Frames.size(), 0);
  std::size_t Next = 1;
  for (std::size_t I = 0; I < Picture.Frames.size(); ++I)
    if (Picture.Frames[I].Kind == TMainFrame::TKind::Pass) Numbers[I] = Next++;
  return Numbers;
}

std::string Quoted(const std::string& Text) {
  std::string Out = "\"";
  for (char C : Text) {
    if (C == '"' || C == '\\') Out += '\\';
    Out += C;
  }
  return Out + "\"";
}

}  // namespace

std::string DescribeFreeze(const TFreezeDiagnosis& D, const TThreadNamer& NameOf) {
  const std::vector<std::size_t> Pass = PassNumbers(D.Picture);
  std::ostringstream Out;
  Out << "FROZEN: the main thread has been away from the message loop for "
      << D.AwayFromLoop.count() << " ms, in a WaitFor that can never end.\n"
      << "Main thread, outermost first:\n";
  std::string Indent = "  ";
  for (std::size_t I = 0; I < D.Picture.Frames.size(); ++I) {
    const TMainFrame& F = D.Picture.Frames[I];
    if (F.Kind == TMainFrame::TKind::Pass) {
      Out << Indent << "pass " << Pass[I] << ": batch of " << F.Batch.size()
          << ", running position " << F.Running + 1;
      if (F.Running < F.Batch.size()) Out << " (" << NameOf(F.Batch[F.Running]) << ")";
      Out << "\n";
    } else {
      Out << Indent << "WaitFor(" << NameOf(F.Awaited) << ")\n";
    }
    Indent += "  ";
  }
  Out << "Why it cannot end:\n";
  for (const TStuckWait& S : D.Stuck) {
    const TMainFrame& Holder = D.Picture.Frames[S.Held.Frame];
    Out << "  WaitFor(" << NameOf(S.Awaited) << "): that thread's own request is held at position "
        << S.Held.Position + 1 << " of the batch of pass " << Pass[S.Held.Frame]
        << ", behind the request running at position " << Holder.Running + 1
        << ". The pass goes on only when the wait ends, and the wait ends only once that "
           "request has run.\n";
  }
  return Out.str();
}

std::string FreezeJson(const TFreezeDiagnosis& D, const TThreadNamer& NameOf) {
  const std::vector<std::size_t> Pass = PassNumbers(D.Picture);
  std::ostringstream Out;
  Out << "{\"away_from_loop_ms\":" << D.AwayFromLoop.count() << ",\"frames\":[";
  for (std::size_t I = 0; I < D.Picture.Frames.size(); ++I) {
    const TMainFrame& F = D.Picture.Frames[I];
    if (I > 0) Out << ",";
    if (F.Kind == TMainFrame::TKind::Pass) {
      Out << "{\"pass\":" << Pass[I] << ",\"batch_size\":" << F.Batch.size()
          << ",\"running_position\":" << F.Running + 1
          << ",\"running\":" << Quoted(F.Running < F.Batch.size() ? NameOf(F.Batch[F.Running]) : "")
          << "}";
    } else {
      Out << "{\"wait_for\":" << Quoted(NameOf(F.Awaited)) << "}";
    }
  }
  Out << "],\"stuck_waits\":[";
  for (std::size_t I = 0; I < D.Stuck.size(); ++I) {
    const TStuckWait& S = D.Stuck[I];
    if (I > 0) Out << ",";
    Out << "{\"awaited\":" << Quoted(NameOf(S.Awaited))
        << ",\"held_in_pass\":" << Pass[S.Held.Frame]
        << ",\"held_position\":" << S.Held.Position + 1
        << ",\"running_position\":" << D.Picture.Frames[S.Held.Frame].Running + 1 << "}";
  }
  Out << "]}";
  return Out.str();
}

TWatchdog::TWatchdog(std::chrono::milliseconds Limit, std::function<unsigned long()> Heartbeat,
                     std::function<void(const TFreezeDiagnosis&)> OnFreeze)
    : FLimit(Limit),
      FHeartbeat(std::move(Heartbeat)),
      FOnFreeze(std::move(OnFreeze)),
      FThread([this](std::stop_token Stop) { Watch(Stop); }) {}

TWatchdog::~TWatchdog() = default;  // the jthread asks Watch to stop and joins

void TWatchdog::Watch(std::stop_token Stop) {
  using Clock = std::chrono::steady_clock;
  const auto Poll = std::min(FLimit / 10, std::chrono::milliseconds(50));
  std::mutex Lock;
  std::condition_variable_any Wake;
  unsigned long LastBeat = FHeartbeat();
  auto Since = Clock::now();
  std::unique_lock Guard(Lock);
  for (;;) {
    Wake.wait_for(Guard, Stop, Poll, [] { return false; });  // a stoppable sleep of Poll
    if (Stop.stop_requested()) return;
    const unsigned long Beat = FHeartbeat();
    if (Beat != LastBeat) {
      LastBeat = Beat;
      Since = Clock::now();
      continue;
    }
    const auto Away = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - Since);
    if (Away < FLimit) continue;
    TFreezeDiagnosis D{SnapshotMainThread(), {}, Away};
    D.Stuck = FindStuckWaits(D.Picture);
    if (D.Stuck.empty()) continue;  // away, but in a wait that can still end
    FOnFreeze(D);
    return;
  }
}
