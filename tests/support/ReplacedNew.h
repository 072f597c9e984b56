// The global operator new of a test program, replaced so that a test can count, hold back or
// refuse allocations. Only a program built with support/ReplacedNew.cpp among its sources has it
// (the replacement is all or nothing for a program); every form of operator new (plain, array,
// nothrow) calls the hook first, on the allocating thread, then takes its memory from malloc.
//
// The hook may count, BLOCK, or throw std::bad_alloc (a nothrow form then returns nullptr). Set
// it before the threads that allocate exist, or from a static initializer; nullptr: none.
// ThreadSanitizer's runtime brings its own operator new, which cannot be replaced: there the
// file replaces nothing and kNewReplaced is false.
#pragma once

#include <atomic>
#include <cstddef>

#include "platform/threads/Sanitizers.h"

namespace test_support {

using TAllocationHook = void (*)(std::size_t Size);
inline std::atomic<TAllocationHook> AllocationHook{nullptr};

#ifdef DEADLOCK_UNDER_TSAN
inline constexpr bool kNewReplaced = false;
#else
inline constexpr bool kNewReplaced = true;
#endif

}  // namespace test_support
