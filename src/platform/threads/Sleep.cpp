/*
 * Blocks the calling thread between two trace events that both carry the requested milliseconds,
 * not the time really slept.
 */
#include "safesync/Sleep.h"

#include <chrono>
#include <cstdint>
#include <thread>

#include "safesync/Trace.h"

namespace safesync {

void Sleep(unsigned Milliseconds) { Sleep(std::chrono::milliseconds(Milliseconds)); }

void Sleep(std::chrono::milliseconds Duration) {
  // Must come before the unsigned cast: -1 ms would otherwise be traced as 18446744073709551615.
  if (Duration < std::chrono::milliseconds::zero()) Duration = std::chrono::milliseconds::zero();
  const auto Traced = static_cast<std::uint64_t>(Duration.count());
  Trace(TTraceEvent::SleepStarted, nullptr, Traced);
  std::this_thread::sleep_for(Duration);
  Trace(TTraceEvent::SleepEnded, nullptr, Traced);
}

}  // namespace safesync
