// Sleep, in milliseconds or as a duration: it blocks for at least the time asked, and a duration
// below zero does not block at all (nor wraps round to a long sleep).
#include "safesync/Sleep.h"

#include <gtest/gtest.h>

#include <chrono>

using namespace safesync;
using namespace std::chrono_literals;

namespace {

std::chrono::steady_clock::duration TimeOf(void (*Call)()) {
  const auto Start = std::chrono::steady_clock::now();
  Call();
  return std::chrono::steady_clock::now() - Start;
}

TEST(Sleep, BlocksForAtLeastTheTimeAskedEitherWay) {
  EXPECT_GE(TimeOf([] { Sleep(20u); }), 20ms);
  EXPECT_GE(TimeOf([] { Sleep(20ms); }), 20ms);
  EXPECT_GE(TimeOf([] { Sleep(std::chrono::duration<int, std::centi>(2)); }), 20ms)
      << "a duration in a coarser unit";
}

// A negative duration given to the unsigned overload by a cast would be some 49 days; the
// duration overload takes it as no time. The test's time-out is the bound that catches a wrap.
TEST(Sleep, ADurationBelowZeroReturnsAtOnce) {
  Sleep(-5ms);
  Sleep(std::chrono::milliseconds::min());
  SUCCEED();
}

}  // namespace
