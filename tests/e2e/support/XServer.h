// TXvfb: a private X server for one test, on a display it picks itself (-displayfd), so tests
// that run in parallel never collide. Its output goes to a log file.
//
// The constructor BLOCKS until the server accepts connections (at most 30 s) and fails (throws)
// if it does not; the destructor ends it with SIGTERM (killed, it would leave its socket behind)
// and kills it if it lingers. Use from the test's main thread.
#pragma once

#include <optional>
#include <string>

#include "platform/process/ChildProcess.h"

namespace e2e {

class TXvfb {
 public:
  explicit TXvfb(const std::string& LogPath);
  ~TXvfb();
  TXvfb(const TXvfb&) = delete;
  TXvfb& operator=(const TXvfb&) = delete;

  const std::string& Display() const { return FDisplay; }  // ":N"

 private:
  std::optional<TChildProcess> FServer;
  std::string FDisplay;
};

}  // namespace e2e
