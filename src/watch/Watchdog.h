// The watchdog of the watch (safesync/watch/FreezeWatch.h), of the lab and of the window: tells a
// frozen main thread from a busy one, and explains the freeze.
//
// Frozen means: the main thread has not come back to the message loop for the watchdog time,
// and it sits in a main-thread WaitFor whose thread can never end, for one of two reasons:
//   - held: that thread's own request is held, not yet run, in the batch of a pass that encloses
//     the wait (the same batch as the waiting method, or an outer one), so it runs only once the
//     wait has ended;
//   - enclosing: that thread's own request is the one running in a pass that encloses the wait,
//     further down the main thread's stack (a chain: C0's method waits for C1 while C1's method,
//     the frame below, waits for C2 and its wait ran C0's request). The thread ends only once
//     that method returns, and the method returns only once the wait above it has ended.
// A main thread that is merely away for long, in a wait that can still end, is not frozen,
// however long it takes.
//
// The watchdog runs on a thread of its own ("freeze watch" to gdb and top) and only reads: the
// loop's heartbeat and the main thread's picture (safesync/Diagnostics.h). It looks only while
// the main thread is inside the synchronize machinery, where every freeze is: while the main
// thread is outside (idle in its loop, or busy in code of its own), the watchdog sleeps without a
// time limit, and the main thread's next outermost frame wakes it
// (diagnostics_internal::SleepWhileMainThreadOutside). Inside, it polls every tenth of the
// watchdog time, at most every 50 ms; a freeze is reported within the watchdog time and one poll
// of the main thread's entering its stuck wait.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "safesync/Diagnostics.h"
#include "safesync/watch/FreezeWatch.h"

namespace safesync::watch_internal {

// The text and the JSON name a pass by its process-wide number (TMainFrame::Pass, as the trace
// does) and a request by its position in its pass's batch, from 1.
using TThreadNamer = std::function<std::string(const safesync::TThread*)>;
std::string DescribeFreeze(const TFreezeDiagnosis& Diagnosis, const TThreadNamer& NameOf);
// Its parts: the main thread's frames, outermost first, a line each, indented by depth; and a
// line for each stuck wait saying why it cannot end.
std::string DescribeFrames(const safesync::TMainThreadPicture& Picture, const TThreadNamer& NameOf);
std::string DescribeStuckWaits(const safesync::TMainThreadPicture& Picture,
                               const std::vector<TStuckWait>& Stuck, const TThreadNamer& NameOf);
nlohmann::ordered_json FreezeJson(const TFreezeDiagnosis& Diagnosis, const TThreadNamer& NameOf);

class TWatchdog {
 public:
  // Heartbeat: a count that moves whenever the main thread comes round its loop; read on the
  // watchdog's thread at each poll and when the main thread enters the machinery. OnFreeze runs
  // on the watchdog's thread, once.
  TWatchdog(std::chrono::milliseconds Limit, std::function<unsigned long()> Heartbeat,
            std::function<void(const TFreezeDiagnosis&)> OnFreeze);
  ~TWatchdog();  // stops watching (BLOCKS for at most one polling interval)
  TWatchdog(const TWatchdog&) = delete;
  TWatchdog& operator=(const TWatchdog&) = delete;

 private:
  void Watch(std::stop_token Stop);

  std::chrono::milliseconds FLimit;
  std::function<unsigned long()> FHeartbeat;
  std::function<void(const TFreezeDiagnosis&)> FOnFreeze;
  std::atomic<bool> FStopping{false};  // ends the sleep outside the machinery; seq_cst
  std::jthread FThread;                // last: starts once the rest exists
};

}  // namespace safesync::watch_internal

// In-tree code (the window, the lab, their tests) names these unqualified.
using safesync::FindStuckWaits;
using safesync::TFreezeDiagnosis;
using safesync::TStuckWait;
using safesync::watch_internal::DescribeFrames;
using safesync::watch_internal::DescribeFreeze;
using safesync::watch_internal::DescribeStuckWaits;
using safesync::watch_internal::FreezeJson;
using safesync::watch_internal::TThreadNamer;
using safesync::watch_internal::TWatchdog;
