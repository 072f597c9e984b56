/*
 * Finds the viewer, leaves the freeze's files for it and runs it from a thread that waits from
 * construction on. Show works on the caller's thread: it writes the folder, then puts its name in
 * FDir under FLock and signals FHanded. Run wakes up, starts the child process, passes on its
 * output until it ends or a stop is requested, and clears the folder.
 */
#include "explain/ExplanationLauncher.h"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>

#include "explain/ExplanationFiles.h"
#include "platform/process/ChildProcess.h"

namespace safesync {

using sync_internal::TMutexLock;

namespace {

// The file type is checked as well because access with X_OK also succeeds for a folder that may be
// searched. stat follows links, so a link to an executable counts.
bool IsExecutableFile(const std::string& Path) {
  struct stat Info {};
  return ::stat(Path.c_str(), &Info) == 0 && S_ISREG(Info.st_mode) &&
         ::access(Path.c_str(), X_OK) == 0;
}

// "/usr/bin/demo" gives "/usr/bin", "/demo" gives "/", and a bare "demo" gives ".".
std::string FolderOf(const std::string& Path) {
  const std::size_t Slash = Path.rfind('/');
  return Slash == std::string::npos ? "." : Slash == 0 ? "/" : Path.substr(0, Slash);
}

std::string InFolder(const std::string& Folder, const char* Name) {
  return Folder.empty() ? "" : Folder.back() == '/' ? Folder + Name : Folder + "/" + Name;
}

std::string RunningProgram() {
  char Path[PATH_MAX];
  // readlink adds no terminator, so the string is built from the returned length. A failure gives
  // an empty path, and the search then goes straight to SearchPath.
  const ssize_t N = ::readlink("/proc/self/exe", Path, sizeof Path - 1);
  return N > 0 ? std::string(Path, static_cast<std::size_t>(N)) : std::string();
}

}  // namespace

std::string FindExplanationViewer(const std::string& ProgramPath, const char* SearchPath) {
  if (!ProgramPath.empty()) {
    const std::string Beside = InFolder(FolderOf(ProgramPath), kExplanationViewer);
    if (IsExecutableFile(Beside)) return Beside;
  }
  const std::string Folders = SearchPath != nullptr ? SearchPath : "";
  for (std::size_t From = 0; From < Folders.size();) {
    // The last entry has no ':' after it, so it ends at the size of the string. For
    // "/usr/bin::/opt" the entries are [0, 8), the empty [9, 9) and [10, 14).
    const std::size_t Colon = std::min(Folders.find(':', From), Folders.size());
    const std::string Folder = Folders.substr(From, Colon - From);
    From = Colon + 1;
    // An empty entry would mean the current folder, which a program should never run from.
    if (Folder.empty() || Folder[0] != '/') continue;
    const std::string Candidate = InFolder(Folder, kExplanationViewer);
    if (IsExecutableFile(Candidate)) return Candidate;
  }
  return "";
}

TExplanationLauncher::TExplanationLauncher(std::string Program)
    : FProgram(std::move(Program)),
      FViewer(FindExplanationViewer(RunningProgram(), std::getenv("PATH"))),
      FThread([this](std::stop_token Stop) { Run(Stop); }) {}

TExplanationLauncher::~TExplanationLauncher() = default;  // the jthread stops Run and joins

void TExplanationLauncher::Show(const std::string& DiagnosisJson, const std::string& TraceJson) {
  if (FViewer.empty()) {
    std::fprintf(stderr,
                 "%s: cannot show the explanation window: no %s next to this program or on "
                 "PATH\n",
                 FProgram.c_str(), kExplanationViewer);
    return;
  }
  std::string Why;
  const std::string Dir =
      explanation_files::Leave(explanation_files::TemporaryRoot(), TraceJson, DiagnosisJson, Why);
  if (Dir.empty()) {
    std::fprintf(stderr, "%s: cannot leave the explanation for its window: %s\n", FProgram.c_str(),
                 Why.c_str());
    return;
  }
  // The files are complete before the name is published, so Run cannot wake up to a half-written
  // folder.
  const TMutexLock Guard(FLock);
  FDir = Dir;
  FHanded.NotifyOne();
}

void TExplanationLauncher::Run(std::stop_token Stop) {
  ::pthread_setname_np(::pthread_self(), "explain window");
  std::string Dir;
  {
    const TMutexLock Guard(FLock);
    if (!FHanded.Wait(FLock, Stop, [this]() REQUIRES(FLock) { return !FDir.empty(); })) return;
    // Copied so that the lock is not held while the window runs.
    Dir = FDir;
  }
  std::optional<TChildProcess> Window;
  try {
    Window.emplace(std::vector<std::string>{kExplanationViewer, Dir},
                   TChildOptions::Executing(FViewer));
  } catch (const std::exception& E) {
    std::fprintf(stderr, "%s: cannot start the explanation window %s: %s\n", FProgram.c_str(),
                 FViewer.c_str(), E.what());
    // No window exists to take the folder, so it is removed here.
    explanation_files::RemoveLeft(Dir);
    return;
  }
  PassOnWhatItSays(*Window, Stop);
  // However the window ended, what it did not take goes too (after it is gone: BLOCKS for that).
  Window.reset();
  // Does nothing if the folder is already gone, as it can then no longer be opened.
  explanation_files::RemoveLeft(Dir);
}

void TExplanationLauncher::PassOnWhatItSays(TChildProcess& Window, const std::stop_token& Stop) {
  // What it says goes on to our standard output, for whoever started the program.
  std::string Line;
  while (!Stop.stop_requested()) {
    // The short wait lets the loop notice a stop request while the window is silent. The process
    // is checked only when no line came, so output is read before its end is acted on.
    if (Window.ReadLine(Line, std::chrono::milliseconds(100))) {
      std::printf("%s\n", Line.c_str());
      std::fflush(stdout);
    } else if (!Window.Running()) {
      return;
    }
  }
}

}  // namespace safesync
