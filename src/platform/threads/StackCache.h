// The thread layer's own stacks, for threads that ask for a stack size: each mapped once, above
// a guard page that no access may touch (PROT_NONE), and kept after its thread has gone, for the
// next thread that asks for the same size, so that a program which makes and ends many small
// threads maps, protects and unmaps none in steady state. As many stacks are kept as the last
// burst needed: the cache counts the stacks out at once, and keeps up to the most that were out
// in the current burst or the one before (a burst ends when every stack is back), so that a
// program which makes the same number of threads over and over (clicks of one size) maps none
// after the first, and one whose bursts shrink gives the stacks beyond the new size back to the
// system when the smaller burst ends. Hard bounds over that: at most kMaxKeptStacks stacks and
// kKeptStackBytes of address space; a stack given back beyond them is unmapped at once, so the
// memory kept stays bounded however many threads come and go. A kept stack holds only the pages
// its threads touched. When a stack cannot be mapped (the address space is short),
// every kept stack is unmapped and the ones given back after it are too, until a map succeeds
// again: what is kept never stands in the way of the rest of the program. Nothing is read from
// the environment and nothing of the system's own stack cache is changed.
//
// A stack is only ever handed out again once no thread can run on it: its thread has been
// joined, or never ran. A thread that frees itself cannot be joined by anyone who knows when; it
// is left here instead of being detached (LeaveForJoin), and joined once it has ended, by the next
// caller of any function here that finds it ended, before its stack is kept or unmapped.
//
// Any thread may call any of these; they take one short lock, and block on nothing else but
// where LeaveForJoin says so. Nothing outside Thread.cpp and the
// thread layer's tests includes this.
#pragma once

#include <pthread.h>

#include <cstddef>

namespace safesync {

namespace sync_internal {

inline constexpr std::size_t kKeptStackBytes = std::size_t{2} << 30;
// Each stack is two mappings (the guard page and the stack); a process may have 65,530 by the
// system's default, so the kept stacks leave a quarter of those to the rest of the program.
inline constexpr std::size_t kMaxKeptStacks = 24576;
// At most this many threads left for a join wait for it at once (see LeaveForJoin).
inline constexpr std::size_t kMaxLeftThreads = 1024;

struct TStack {
  void* Base = nullptr;   // the lowest usable byte, just above the guard page
  std::size_t Bytes = 0;  // usable bytes, whole pages
};

// A stack of `Bytes` rounded up to whole pages: a kept one if there is one of that size, else
// a newly mapped one. Returns 0, EINVAL for a size below PTHREAD_STACK_MIN, or EAGAIN when no
// memory can be mapped (what pthread_create says when its own stack cannot be mapped).
int TakeStack(std::size_t Bytes, TStack& Out);

// Gives back a stack that no thread runs on any more: kept, or unmapped if the kept stacks are
// at their bound.
void GiveBackStack(const TStack& Stack);

// Instead of pthread_detach, for a thread that ends on `Stack` and will never be joined by its
// owner: joined here once it has ended, and its stack given back then. Not for the calling
// thread's own join. When kMaxLeftThreads threads already wait to be joined, the caller joins
// the oldest of them first: it BLOCKS until that one has ended, but without the cache's lock, so
// no other thread's stack waits for it.
void LeaveForJoin(pthread_t Thread, const TStack& Stack);

// What the cache has done so far, process-wide, for tests and diagnostics.
struct TStackCounts {
  long Mapped;    // stacks mapped
  long Unmapped;  // stacks unmapped
  long Reused;    // stacks handed out again
  long Kept;      // stacks kept now
  long Waiting;   // self-freeing threads not yet joined
};
TStackCounts StackCounts();

}  // namespace sync_internal

}  // namespace safesync
