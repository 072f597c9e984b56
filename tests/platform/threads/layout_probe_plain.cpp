/*
 * Measures the two class sizes with the POSIX semaphore switch off.
 */
#include "platform/threads/layout_probe.h"
#include "safesync/CriticalSection.h"
#include "safesync/Thread.h"

using namespace safesync;

#ifdef _GLIBCXX_USE_POSIX_SEMAPHORE
#error "built without the switch"
#endif

// Expanded here, so sizeof sees this unit's switches.
TLayout LayoutWithoutPosixSemaphores() { return DEADLOCK_LAYOUT_OF_THIS_UNIT(); }
