#include "watch/TracePath.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace safesync::watch_internal {

namespace {

std::string Refused(const std::string& Option, const std::string& Path, int Error) {
  return Option + ": cannot write to " + Path + ": " + std::strerror(Error);
}

bool WriteAll(int Fd, std::string_view Bytes) {
  while (!Bytes.empty()) {
    const ssize_t N = ::write(Fd, Bytes.data(), Bytes.size());
    if (N < 0 && errno == EINTR) continue;
    if (N < 0) return false;
    Bytes.remove_prefix(static_cast<std::size_t>(N));
  }
  return true;
}

// Straight into a device or a pipe, which has no folder entry of its own to replace.
bool WriteInPlace(const std::string& Path, std::string_view Bytes, std::string& Why) {
  const int Fd = ::open(Path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
  if (Fd < 0) {
    Why = std::strerror(errno);
    return false;
  }
  bool Ok = WriteAll(Fd, Bytes);
  int Error = errno;
  if (::close(Fd) != 0 && Ok) {
    Ok = false;
    Error = errno;
  }
  if (!Ok) Why = std::strerror(Error);
  return Ok;
}

// A new file beside Target, named after it and hidden (".NAME.PID.N.part"); -1 with errno set
// when none can be made. Temp is its name.
int MakeFileBeside(const std::string& Target, std::string& Temp) {
  static std::atomic<unsigned> Made{0};
  const std::size_t Slash = Target.rfind('/');
  const std::string Folder = Slash == std::string::npos ? "" : Target.substr(0, Slash + 1);
  // Short enough that the suffix never makes the name too long for the file system.
  const std::string Name = Target.substr(Slash == std::string::npos ? 0 : Slash + 1, 200);
  for (int Try = 0; Try < 100; ++Try) {
    Temp = Folder + "." + Name + "." + std::to_string(::getpid()) + "." +
           std::to_string(Made.fetch_add(1)) + ".part";
    const int Fd = ::open(Temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
    if (Fd >= 0 || errno != EEXIST) return Fd;
  }
  return -1;
}

// An existing regular file is replaced by a new one made in its folder (WriteFileWhole), which
// needs that folder to be writable too.
std::optional<std::string> FolderProblem(const std::string& Path, const std::string& Option) {
  struct stat St {};
  if (::stat(Path.c_str(), &St) != 0 || !S_ISREG(St.st_mode)) return std::nullopt;
  char* Real = ::realpath(Path.c_str(), nullptr);
  if (Real == nullptr) return Refused(Option, Path, errno);
  std::string Folder = Real;
  std::free(Real);
  Folder.resize(std::max<std::size_t>(Folder.rfind('/'), 1));
  if (::access(Folder.c_str(), W_OK | X_OK) != 0) return Refused(Option, Path, errno);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> TracePathProblem(const std::string& Path, const std::string& Option) {
  if (Path.empty()) return Option + ": the file name is empty";
  if (Path == "-")
    return Option + ": standard output is not supported; name a file (./- for a file named '-')";
  // An existing file: opened for writing, not truncated (O_WRONLY on a folder fails with EISDIR).
  int Fd = ::open(Path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
  if (Fd >= 0) {
    ::close(Fd);
    return FolderProblem(Path, Option);
  }
  if (errno != ENOENT) return Refused(Option, Path, errno);
  // A new file: made and removed again.
  Fd = ::open(Path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0644);
  if (Fd < 0) return Refused(Option, Path, errno);
  ::close(Fd);
  ::unlink(Path.c_str());
  return std::nullopt;
}

bool WriteFileWhole(const std::string& Path, std::string_view Bytes, std::string& Why) {
  struct stat Old {};
  const bool Exists = ::stat(Path.c_str(), &Old) == 0;
  if (Exists && !S_ISREG(Old.st_mode)) return WriteInPlace(Path, Bytes, Why);
  std::string Target = Path;
  if (Exists) {  // through any links to the file itself, which the rename then replaces
    char* Real = ::realpath(Path.c_str(), nullptr);
    if (Real == nullptr) {
      Why = std::strerror(errno);
      return false;
    }
    Target = Real;
    std::free(Real);
  }
  std::string Temp;
  const int Fd = MakeFileBeside(Target, Temp);
  if (Fd < 0) {
    Why = std::strerror(errno);
    return false;
  }
  bool Ok = (!Exists || ::fchmod(Fd, Old.st_mode & 07777) == 0) && WriteAll(Fd, Bytes) &&
            ::fsync(Fd) == 0;
  int Error = errno;
  if (::close(Fd) != 0 && Ok) {
    Ok = false;
    Error = errno;
  }
  if (Ok && ::rename(Temp.c_str(), Target.c_str()) != 0) {
    Ok = false;
    Error = errno;
  }
  if (!Ok) {
    ::unlink(Temp.c_str());
    Why = std::strerror(Error);
  }
  return Ok;
}

}  // namespace safesync::watch_internal
