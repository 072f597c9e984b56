#include "safesync/MainThread.h"

#include <sys/syscall.h>
#include <unistd.h>

namespace safesync {

std::thread::id MainThreadID() {
  static const std::thread::id kMainThread = std::this_thread::get_id();
  return kMainThread;
}

namespace {
// Captures the identity during static initialisation, which runs on the main thread, so that a
// first query from a worker cannot capture the wrong thread.
[[maybe_unused]] const std::thread::id kCapturedAtStartUp = MainThreadID();
}  // namespace

bool IsMainThread() { return std::this_thread::get_id() == MainThreadID(); }

unsigned long CurrentThreadId() { return static_cast<unsigned long>(::syscall(SYS_gettid)); }

}  // namespace safesync
