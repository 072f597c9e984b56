#include "watch/TracePath.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

std::string Refused(const std::string& Path, int Error) {
  return "--trace: cannot write the trace to " + Path + ": " + std::strerror(Error);
}

}  // namespace

std::optional<std::string> TracePathProblem(const std::string& Path) {
  if (Path.empty()) return "--trace: the file name is empty";
  if (Path == "-")
    return "--trace: standard output is not a trace file; name a file (./- for a file named '-')";
  // An existing file: opened for writing, not truncated (O_WRONLY on a folder fails with EISDIR).
  int Fd = ::open(Path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
  if (Fd >= 0) {
    ::close(Fd);
    return std::nullopt;
  }
  if (errno != ENOENT) return Refused(Path, errno);
  // A new file: made and removed again.
  Fd = ::open(Path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0644);
  if (Fd < 0) return Refused(Path, errno);
  ::close(Fd);
  ::unlink(Path.c_str());
  return std::nullopt;
}
