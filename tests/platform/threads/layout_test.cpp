// A program that includes the thread layer's headers sees the same classes whatever library
// switches it is built with. They once held std::binary_semaphore, whose layout libstdc++ picks
// by _GLIBCXX_USE_POSIX_SEMAPHORE: a unit built without the switch then made and freed a TThread
// of another size (80 bytes, not 112) than the library's own code.
#include <gtest/gtest.h>

#include "platform/threads/layout_probe.h"
#include "safesync/CriticalSection.h"
#include "safesync/Thread.h"

using namespace safesync;

namespace {

TEST(ThreadLayerLayout, DoesNotDependOnThePosixSemaphoreSwitch) {
  EXPECT_EQ(LayoutWithPosixSemaphores(), LayoutWithoutPosixSemaphores());
  EXPECT_EQ(LayoutWithoutPosixSemaphores(), DEADLOCK_LAYOUT_OF_THIS_UNIT());
}

}  // namespace
