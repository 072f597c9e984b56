// The sizes of the thread layer's public classes as a translation unit sees them, for a test
// that builds it under different library switches (layout_test.cpp).
#pragma once

#include <array>
#include <cstddef>

using TLayout = std::array<std::size_t, 2>;  // TThread, TCriticalSection

TLayout LayoutWithPosixSemaphores();     // built with _GLIBCXX_USE_POSIX_SEMAPHORE
TLayout LayoutWithoutPosixSemaphores();  // built without it

#define DEADLOCK_LAYOUT_OF_THIS_UNIT() (TLayout{sizeof(TThread), sizeof(TCriticalSection)})
