// Exceptions raised by the platform layer.
//
// `Exception` is the root of every error this program raises on purpose; its message is what the
// application's error box shows, and catching `Exception` catches every one of them. `EThread`
// reports a failure of the thread machinery (a thread that cannot be created, a synchronize call
// from the wrong thread). Both are ordinary values: copy, throw and catch them from any thread.
#pragma once

#include <stdexcept>
#include <string>

namespace safesync {

class Exception : public std::runtime_error {
 public:
  explicit Exception(const std::string& Message) : std::runtime_error(Message) {}
};

class EThread : public Exception {
 public:
  using Exception::Exception;
};

// Raised by Synchronize in the worker when its method has not run and never will: the request
// could not be queued, or the pass that took it failed before its turn. Anyone may construct and
// raise one, a method run on the main thread included, and that comes back from Synchronize the
// same way: a caller that did something for the method before it synchronized must tell from
// what happened whether to undo it, not from this type (SafeSynchronize asks whether its request
// started). The queue raises copies of objects it made at start-up, so raising one needs no memory.
class ESyncNotRun : public Exception {
 public:
  using Exception::Exception;
};

// The request could not even be queued: the trace record it makes first, while tracing, found no
// memory for the worker's ring. The queue itself needs none.
class ESyncNotQueued : public ESyncNotRun {
 public:
  ESyncNotQueued() : ESyncNotRun("Synchronize: the request could not be queued (out of memory)") {}
};

// The request was queued and taken, but the pass that took it failed (no memory for its own
// bookkeeping, say) before it could run it; the pass answered it with this instead.
class ESyncPassFailed : public ESyncNotRun {
 public:
  ESyncPassFailed()
      : ESyncNotRun("Synchronize: the request did not run: the pass that took it failed first") {}
};

}  // namespace safesync
