/*
 * Hands a freeze's trace and diagnosis to a second process through two files in a fresh directory.
 * Show writes them on its caller's thread and then publishes the directory's name in FDir, under
 * FLock. Run, on the object's own thread, sleeps until that name appears, starts the window with
 * it and relays the lines it prints.
 */
#include "demo/ExplanationLauncher.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>

#include "demo/ExplanationWindow.h"
#include "platform/process/ChildProcess.h"

using namespace safesync;

namespace {

bool WriteFile(const std::filesystem::path& Path, const std::string& Bytes) {
  std::ofstream Out(Path, std::ios::binary | std::ios::trunc);
  Out << Bytes;
  // Closing flushes the buffer, so a write that fails only then, on a full disk for example, still
  // shows in the state returned below.
  Out.close();
  return static_cast<bool>(Out);
}

// A directory only this user can read, for the window to take the files from.
std::string PrivateDir() {
  const char* Tmp = std::getenv("TMPDIR");
  // An unset or empty TMPDIR falls back to /tmp. mkdtemp replaces the X's in Template's own
  // buffer, so on success Template is the finished path; an empty result means failure.
  std::string Template =
      std::string(Tmp != nullptr && *Tmp != '\0' ? Tmp : "/tmp") + "/deadlock-demo-explain.XXXXXX";
  return ::mkdtemp(Template.data()) != nullptr ? Template : "";
}

}  // namespace

TExplanationLauncher::TExplanationLauncher()
    : FThread([this](std::stop_token Stop) { Run(Stop); }) {}

TExplanationLauncher::~TExplanationLauncher() = default;  // the jthread stops Run and joins

void TExplanationLauncher::Show(const TFreezeDiagnosis& D, const TThreadNamer& NameOf,
                                const std::string& Text, const std::string& TraceJson) {
  const std::string Dir = PrivateDir();
  nlohmann::ordered_json Diagnosis = FreezeJson(D, NameOf);
  Diagnosis["text"] = Text;
  if (Dir.empty() ||
      !WriteFile(std::filesystem::path(Dir) / explanation_files::kTrace, TraceJson) ||
      !WriteFile(std::filesystem::path(Dir) / explanation_files::kDiagnosis, Diagnosis.dump())) {
    std::fprintf(stderr, "deadlock-demo: cannot leave the explanation for its window in %s\n",
                 Dir.empty() ? "a temporary directory" : Dir.c_str());
    return;
  }
  // Both files are complete before FDir is set, so Run never starts a window on half-written ones.
  // After a failure FDir stays empty and Run goes on waiting until it is stopped.
  std::lock_guard Guard(FLock);
  FDir = Dir;
  FHanded.notify_one();
}

void TExplanationLauncher::Run(std::stop_token Stop) {
  std::string Dir;
  {
    std::unique_lock Guard(FLock);
    // False only when a stop was requested while FDir is still empty: the program ends without
    // having frozen.
    if (!FHanded.wait(Guard, Stop, [this] { return !FDir.empty(); })) return;
    Dir = FDir;
  }
  std::optional<TChildProcess> Window;
  try {
    Window.emplace(std::vector<std::string>{"deadlock-demo", "--explanation-window", Dir},
                   TChildOptions::Executing("/proc/self/exe"));
  } catch (const std::exception& E) {
    std::fprintf(stderr, "deadlock-demo: cannot start the explanation window: %s\n", E.what());
    // No window exists to take the files and remove them, so the directory is removed here.
    std::error_code Ignored;
    std::filesystem::remove_all(Dir, Ignored);
    return;
  }
  // What it says goes on to our standard output, for whoever started the program.
  std::string Line;
  // The 100 ms timeout bounds how long a stop request goes unnoticed. No line can mean a quiet
  // window or an ended one; Running tells them apart.
  while (!Stop.stop_requested()) {
    if (Window->ReadLine(Line, std::chrono::milliseconds(100))) {
      std::printf("%s\n", Line.c_str());
      std::fflush(stdout);
    } else if (!Window->Running()) {
      return;
    }
  }
}
