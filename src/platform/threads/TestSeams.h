// Points inside the gate and the queue at which a test may stop a thread, to bring about an
// interleaving that the ordinary timing almost never shows (a wake-up lost between two steps, a
// freed object touched after an answer).
//
// Compiled in only where DEADLOCK_TEST_SEAMS is defined: by the test executables that build the
// sources of the gate and the queue themselves (tests/platform/threads), which then define
// `safesync::test_seams::Reached`. Everywhere else, the program and its library included, a seam is an
// empty statement and costs nothing.
#pragma once

namespace safesync {

#ifdef DEADLOCK_TEST_SEAMS

namespace test_seams {

enum class TPoint {
  // TCriticalSection::Release, between its two steps: opening the word and looking for
  // announced waiters. Object: the gate.
  GateReleasing,
  // TCriticalSection::AcquireSlowly, announced as a sleeper and about to sleep. Object: the gate.
  GateSleeping,
  // A pass has answered a request and is about to look for its worker asleep. Object: the
  // answer counter.
  RequestAnswered,
  // A worker that has not had its answer, about to announce itself as a sleeper for it, look
  // once more and sleep. Object: the answer counter.
  AnswerAnnouncing,
};

// Called on the thread that reaches `Point`; it may BLOCK.
void Reached(TPoint Point, const void* Object);

}  // namespace test_seams

#define DEADLOCK_SEAM(Point, Object) \
  ::safesync::test_seams::Reached(::safesync::test_seams::TPoint::Point, Object)

#else

#define DEADLOCK_SEAM(Point, Object) static_cast<void>(0)

#endif

}  // namespace safesync
