// The lab's last words when memory has run out: one line on standard error, and the end.
//
// An address-space limit can leave no memory for anything, the report included; whatever fails
// then must still end the lab with one line that says what failed, never leave it hanging or
// crashing. Nothing here allocates, and every function may be called from any thread.
#pragma once

#include <exception>

// Writes "deadlock-lab: <A><B>" and a newline in one write.
void SayLine(const char* A, const char* B = "") noexcept;

// SayLine, then ends the process at once with Code: no exit handlers, no destructors, which
// could wait for threads that will never end.
[[noreturn]] void SayAndExit(const char* A, const char* B, int Code) noexcept;

// What Exception is, without allocating: "out of memory" for std::bad_alloc, its what() for
// another std::exception, a fixed text otherwise. The text lives as long as the exception.
const char* Describe(const std::exception_ptr& Exception) noexcept;
bool IsOutOfMemory(const std::exception_ptr& Exception) noexcept;

// Makes std::terminate say what escaped, in one line, and end the process with exit code 1
// instead of aborting with Qt's and the runtime's chatter.
void SayLastWordsOnTerminate() noexcept;
