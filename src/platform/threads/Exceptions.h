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

// Raised by Synchronize in the worker when its request could not even be queued (no memory left
// for the queue, say): the method has not run and never will. It allocates nothing of its own,
// so it can be raised when nothing else can.
class ESyncNotQueued : public std::exception {
 public:
  const char* what() const noexcept override {
    return "Synchronize: the request could not be queued (out of memory)";
  }
};
