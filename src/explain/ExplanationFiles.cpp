#include "explain/ExplanationFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace safesync::explanation_files {

namespace {

const char* const kWritten[] = {kMarker, kTrace, kDiagnosis};

// Owns one open descriptor.
class TFd {
 public:
  explicit TFd(int Fd) : FFd(Fd) {}
  ~TFd() {
    if (FFd >= 0) ::close(FFd);
  }
  TFd(const TFd&) = delete;
  TFd& operator=(const TFd&) = delete;
  int Get() const { return FFd; }
  // Closes it now; false (with errno) when the close reports a write that failed.
  bool Close() {
    const int Fd = FFd;
    FFd = -1;
    return ::close(Fd) == 0;
  }

 private:
  int FFd;
};

std::string Because(const std::string& What) { return What + ": " + std::strerror(errno); }

std::string TooLarge(const char* Name, std::size_t Limit) {
  return std::string(Name) + " holds more than " + std::to_string(Limit) + " bytes";
}

bool WriteNew(int Dir, const char* Name, const std::string& Bytes) {
  TFd File(::openat(Dir, Name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (File.Get() < 0) return false;
  for (std::size_t Done = 0; Done < Bytes.size();) {
    const ssize_t N = ::write(File.Get(), Bytes.data() + Done, Bytes.size() - Done);
    if (N < 0 && errno == EINTR) continue;
    if (N <= 0) {
      if (N == 0) errno = EIO;
      return false;
    }
    Done += static_cast<std::size_t>(N);
  }
  return File.Close();
}

// The whole of the plain file Name in Dir, if it has at most Limit bytes.
bool ReadPlain(int Dir, const char* Name, std::size_t Limit, std::string& Out, std::string& Why) {
  // Not blocking in the open: a pipe put there in place of the file would wait for a writer.
  TFd File(::openat(Dir, Name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat Info {};
  if (File.Get() < 0 || ::fstat(File.Get(), &Info) != 0) {
    Why = Because(std::string("cannot open ") + Name);
    return false;
  }
  if (!S_ISREG(Info.st_mode)) {
    Why = std::string(Name) + " is not a plain file";
    return false;
  }
  if (static_cast<std::size_t>(Info.st_size) > Limit) {
    Why = TooLarge(Name, Limit);
    return false;
  }
  Out.clear();
  char Buffer[65536];
  for (;;) {
    const ssize_t N = ::read(File.Get(), Buffer, sizeof Buffer);
    if (N < 0 && errno == EINTR) continue;
    if (N < 0) {
      Why = Because(std::string("cannot read ") + Name);
      return false;
    }
    if (N == 0) return true;
    if (Out.size() + static_cast<std::size_t>(N) > Limit) {  // it grew as it was read
      Why = TooLarge(Name, Limit);
      return false;
    }
    Out.append(Buffer, static_cast<std::size_t>(N));
  }
}

// Removes each of the files Leave writes that is still a plain file in Dir, then Dir if empty.
void RemoveWritten(int Dir, const std::string& Path) noexcept {
  for (const char* Name : kWritten) {
    struct stat Info {};
    if (::fstatat(Dir, Name, &Info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(Info.st_mode))
      ::unlinkat(Dir, Name, 0);
  }
  ::rmdir(Path.c_str());  // only when nothing else is in it
}

// Dir, opened, when it is a real folder of this user: not a link, and the same folder that the
// path named when it was looked at.
int OpenOwnFolder(const std::string& Dir, std::string& Why) {
  struct stat Named {};
  if (::lstat(Dir.c_str(), &Named) != 0) {
    Why = Because("cannot look at it");
    return -1;
  }
  if (!S_ISDIR(Named.st_mode) || Named.st_uid != ::geteuid()) {
    Why = S_ISDIR(Named.st_mode) ? "it belongs to another user" : "it is not a folder";
    return -1;
  }
  const int Fd = ::open(Dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat Opened {};
  if (Fd < 0 || ::fstat(Fd, &Opened) != 0 || Opened.st_dev != Named.st_dev ||
      Opened.st_ino != Named.st_ino) {
    Why = "it changed as it was looked at";
    if (Fd >= 0) ::close(Fd);
    return -1;
  }
  return Fd;
}

constexpr std::string_view kMarkerPrefix = "left for safesync-explain by process ";
constexpr std::string_view kMarkerStart = " (started at tick ";
constexpr std::string_view kMarkerEnd = ")\n";

// When Process started, in clock ticks since boot (field 22 of /proc/PID/stat): with its number,
// it names one process for good, where a number alone is used again once the process has gone.
// 0 when it cannot be read.
unsigned long long StartTick(pid_t Process) {
  char Path[64];
  std::snprintf(Path, sizeof Path, "/proc/%d/stat", static_cast<int>(Process));
  const TFd File(::open(Path, O_RDONLY | O_CLOEXEC));
  char Stat[1024];
  const ssize_t N = File.Get() < 0 ? -1 : ::read(File.Get(), Stat, sizeof Stat - 1);
  if (N <= 0) return 0;
  const std::string_view Text(Stat, static_cast<std::size_t>(N));
  const std::size_t Paren = Text.rfind(')');  // the command's name may hold anything
  if (Paren == std::string_view::npos) return 0;
  std::size_t At = Paren + 1;  // the space before field 3
  for (int Field = 3; Field < 22 && At != std::string_view::npos; ++Field)
    At = Text.find(' ', At + 1);
  if (At == std::string_view::npos) return 0;
  return std::strtoull(std::string(Text.substr(At + 1, 24)).c_str(), nullptr, 10);
}

// The digits at the front of Text, as a number below Limit, and how many there were.
std::optional<unsigned long long> Number(std::string_view& Text, unsigned long long Limit) {
  unsigned long long Value = 0;
  std::size_t Digits = 0;
  for (; Digits < Text.size() && Text[Digits] >= '0' && Text[Digits] <= '9'; ++Digits) {
    if (Digits >= 19) return std::nullopt;
    Value = Value * 10 + static_cast<unsigned>(Text[Digits] - '0');
  }
  if (Digits == 0 || Value > Limit) return std::nullopt;
  Text.remove_prefix(Digits);
  return Value;
}

bool Skip(std::string_view& Text, std::string_view Part) {
  if (Text.substr(0, Part.size()) != Part) return false;
  Text.remove_prefix(Part.size());
  return true;
}

}  // namespace

std::string MarkerText(pid_t Maker) {
  return std::string(kMarkerPrefix) + std::to_string(Maker) + std::string(kMarkerStart) +
         std::to_string(StartTick(Maker)) + std::string(kMarkerEnd);
}

std::optional<pid_t> MarkerMaker(std::string_view Text) {
  if (!Skip(Text, kMarkerPrefix)) return std::nullopt;
  const auto Pid = Number(Text, static_cast<unsigned long long>(std::numeric_limits<pid_t>::max()));
  if (!Pid || *Pid == 0 || !Skip(Text, kMarkerStart) || !Number(Text, ~0ULL) ||
      !Skip(Text, kMarkerEnd) || !Text.empty())
    return std::nullopt;
  return static_cast<pid_t>(*Pid);
}

std::string TemporaryRoot() {
  const char* Tmp = std::getenv("TMPDIR");
  return Tmp != nullptr && *Tmp != '\0' ? Tmp : "/tmp";
}

std::string Leave(const std::string& Root, const std::string& Trace, const std::string& Diagnosis,
                  std::string& Why) {
  std::string Path = Root + "/safesync-explain.XXXXXX";
  if (::mkdtemp(Path.data()) == nullptr) {
    Why = Because("cannot make a folder in " + Root);
    return "";
  }
  TFd Dir(::open(Path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (Dir.Get() < 0) {
    Why = Because("cannot open " + Path);
    ::rmdir(Path.c_str());
    return "";
  }
  const std::string Bytes[] = {MarkerText(::getpid()), Trace, Diagnosis};
  for (std::size_t I = 0; I < std::size(kWritten); ++I) {
    if (!WriteNew(Dir.Get(), kWritten[I], Bytes[I])) {
      Why = Because(std::string("cannot write ") + kWritten[I] + " in " + Path);
      RemoveWritten(Dir.Get(), Path);
      return "";
    }
  }
  return Path;
}

void RemoveLeft(const std::string& Dir) noexcept {
  const TFd Folder(::open(Dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (Folder.Get() >= 0) RemoveWritten(Folder.Get(), Dir);
}

TFreezeFolder::TFreezeFolder(const std::string& Dir) : FPath(Dir), FFd(OpenOwnFolder(Dir, FWhy)) {}

TFreezeFolder::~TFreezeFolder() {
  if (FFd >= 0) ::close(FFd);
}

std::optional<std::string> TFreezeFolder::Marker() const {
  constexpr std::size_t kLongest = 128;  // a marker holds two numbers and a few words
  std::string Text, Unused;
  if (FFd < 0 || !ReadPlain(FFd, kMarker, kLongest, Text, Unused) || !MarkerMaker(Text))
    return std::nullopt;
  return Text;
}

bool TFreezeFolder::ReadDiagnosis(std::string& Out, std::string& Why) const {
  return FFd >= 0 && ReadPlain(FFd, kDiagnosis, kMaxDiagnosisBytes, Out, Why);
}

void TFreezeFolder::RemoveWritten() const noexcept {
  if (FFd >= 0) explanation_files::RemoveWritten(FFd, FPath);
}

}  // namespace safesync::explanation_files
