// Exceptions raised by the platform layer.
//
// `Exception` is the root of every error this program raises on purpose; its message is what the
// application's error box shows. `EThread` reports a failure of the thread machinery (a thread
// that cannot be created, a synchronize call from the wrong thread). Both are ordinary values:
// copy, throw and catch them from any thread.
#pragma once

#include <stdexcept>
#include <string>

class Exception : public std::runtime_error {
 public:
  explicit Exception(const std::string& Message) : std::runtime_error(Message) {}
};

class EThread : public Exception {
 public:
  using Exception::Exception;
};
