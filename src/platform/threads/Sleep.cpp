/*
 * Sleeps through the standard library between two trace records, both carrying the requested
 * milliseconds, not the time measured.
 */
#include "platform/threads/Sleep.h"

#include <chrono>
#include <thread>

#include "platform/threads/Trace.h"

namespace safesync {

void Sleep(unsigned Milliseconds) {
  Trace(TTraceEvent::SleepStarted, nullptr, Milliseconds);
  std::this_thread::sleep_for(std::chrono::milliseconds(Milliseconds));
  Trace(TTraceEvent::SleepEnded, nullptr, Milliseconds);
}

}  // namespace safesync
