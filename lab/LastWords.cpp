#include "lab/LastWords.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <initializer_list>
#include <new>

#include "lab/ExitCodes.h"

void SayLine(const char* A, const char* B) noexcept {
  char Line[1024];
  std::size_t Length = 0;
  for (const char* Part : {"deadlock-lab: ", A, B})
    for (; *Part != '\0' && Length < sizeof Line - 1; ++Part)
      Line[Length++] = *Part == '\n' ? ' ' : *Part;
  Line[Length++] = '\n';
  for (std::size_t Done = 0; Done < Length;) {
    const ssize_t N = ::write(STDERR_FILENO, Line + Done, Length - Done);
    if (N < 0 && errno == EINTR) continue;
    if (N <= 0) return;
    Done += static_cast<std::size_t>(N);
  }
}

void SayAndExit(const char* A, const char* B, int Code) noexcept {
  SayLine(A, B);
  std::_Exit(Code);
}

const char* Describe(const std::exception_ptr& Exception) noexcept {
  try {
    std::rethrow_exception(Exception);
  } catch (const std::bad_alloc&) {
    return "out of memory";
  } catch (const std::exception& E) {
    return E.what();
  } catch (...) {
    return "an unknown exception";
  }
}

bool IsOutOfMemory(const std::exception_ptr& Exception) noexcept {
  try {
    std::rethrow_exception(Exception);
  } catch (const std::bad_alloc&) {
    return true;
  } catch (...) {
    return false;
  }
}

void SayLastWordsOnTerminate() noexcept {
  std::set_terminate([] {
    const std::exception_ptr Escaped = std::current_exception();
    if (!Escaped) SayAndExit("internal error: std::terminate was called", "", kExitError);
    if (IsOutOfMemory(Escaped)) SayAndExit("out of memory", "", kExitError);
    SayAndExit("internal error: an exception escaped: ", Describe(Escaped), kExitError);
  });
}
