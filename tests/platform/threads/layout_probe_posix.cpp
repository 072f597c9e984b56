/*
 * Captures the thread layer's layout in a unit that compiles only with the switch on.
 */
#include "platform/threads/layout_probe.h"
#include "safesync/CriticalSection.h"
#include "safesync/Thread.h"

using namespace safesync;

static_assert(_GLIBCXX_USE_POSIX_SEMAPHORE, "built with the switch");

TLayout LayoutWithPosixSemaphores() { return DEADLOCK_LAYOUT_OF_THIS_UNIT(); }
