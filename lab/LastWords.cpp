/*
 * Writes a closing line to standard error and leaves through _Exit, and sorts a captured exception
 * by rethrowing it inside a function that catches everything.
 */
#include "lab/LastWords.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <initializer_list>
#include <new>

#include "lab/ExitCodes.h"
#include "platform/process/ErrorLine.h"

void SayLine(const char* A, const char* B) noexcept { WriteErrorLine({"deadlock-lab: ", A, B}); }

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
    // Null when std::terminate was called with no exception being handled, for example by
    // destroying a joinable std::thread.
    const std::exception_ptr Escaped = std::current_exception();
    if (!Escaped) SayAndExit("internal error: std::terminate was called", "", kExitError);
    // Tested before the general case, so that running out of memory is not reported as an internal
    // error.
    if (IsOutOfMemory(Escaped)) SayAndExit("out of memory", "", kExitError);
    SayAndExit("internal error: an exception escaped: ", Describe(Escaped), kExitError);
  });
}
