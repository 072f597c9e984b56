/*
 * Routes the global allocation operators through one function that runs the test's hook and then
 * calls malloc, while the matching deletes go straight to free. A hook that itself uses new
 * re-enters this path, so it must guard against endless recursion.
 */
#include "support/ReplacedNew.h"

#include <cstdlib>
#include <new>

#ifndef DEADLOCK_UNDER_TSAN

namespace {

void* Allocate(std::size_t Size) {
  if (const test_support::TAllocationHook Hook =
          test_support::AllocationHook.load(std::memory_order_acquire))
    Hook(Size);
  // malloc(0) may return null, which would look like a failure here, so a request for 0 bytes asks
  // for 1. The hook still sees 0.
  if (void* Memory = std::malloc(Size != 0 ? Size : 1)) return Memory;
  throw std::bad_alloc();
}

void* AllocateOrNull(std::size_t Size) noexcept {
  try {
    // Turns a throw from the hook, as well as a failed malloc, into null; escaping a noexcept
    // function would end the program.
    return Allocate(Size);
  } catch (...) {
    return nullptr;
  }
}

}  // namespace

#if defined(__GNUC__) && !defined(__clang__)
// GCC takes the malloc inside a replaced operator new for a mismatch with the free inside the
// replaced operator delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void* operator new(std::size_t Size) { return Allocate(Size); }
void* operator new[](std::size_t Size) { return Allocate(Size); }
void* operator new(std::size_t Size, const std::nothrow_t&) noexcept {
  return AllocateOrNull(Size);
}
void* operator new[](std::size_t Size, const std::nothrow_t&) noexcept {
  return AllocateOrNull(Size);
}
void operator delete(void* Memory) noexcept { std::free(Memory); }
void operator delete[](void* Memory) noexcept { std::free(Memory); }
void operator delete(void* Memory, std::size_t) noexcept { std::free(Memory); }
void operator delete[](void* Memory, std::size_t) noexcept { std::free(Memory); }
void operator delete(void* Memory, const std::nothrow_t&) noexcept { std::free(Memory); }
void operator delete[](void* Memory, const std::nothrow_t&) noexcept { std::free(Memory); }

#endif
