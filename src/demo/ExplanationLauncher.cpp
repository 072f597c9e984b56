/*
 * Hands a frozen program's explanation from the thread that reports it to a waiting thread, which
 * runs the window as a child process. Show writes the folder first and publishes its name under
 * FLock second, so Run never starts a window on a half-written folder. Run then relays the child's
 * output until the child ends or a stop is asked for, and clears up what remains.
 */
#include "demo/ExplanationLauncher.h"

#include <pthread.h>

#include <cstdio>
#include <exception>
#include <optional>

#include "demo/ExplanationFiles.h"
#include "platform/process/ChildProcess.h"

using namespace safesync;
using sync_internal::TMutexLock;

TExplanationLauncher::TExplanationLauncher()
    : FThread([this](std::stop_token Stop) { Run(Stop); }) {}

TExplanationLauncher::~TExplanationLauncher() = default;  // the jthread stops Run and joins

void TExplanationLauncher::Show(const TFreezeDiagnosis& D, const TThreadNamer& NameOf,
                                const std::string& Text, const std::string& TraceJson) {
  nlohmann::ordered_json Diagnosis = FreezeJson(D, NameOf);
  Diagnosis["text"] = Text;
  std::string Why;
  const std::string Dir = explanation_files::Leave(explanation_files::TemporaryRoot(), TraceJson,
                                                   Diagnosis.dump(), Why);
  if (Dir.empty()) {
    std::fprintf(stderr, "deadlock-demo: cannot leave the explanation for its window: %s\n",
                 Why.c_str());
    return;
  }
  const TMutexLock Guard(FLock);
  FDir = Dir;
  FHanded.NotifyOne();
}

void TExplanationLauncher::Run(std::stop_token Stop) {
  ::pthread_setname_np(::pthread_self(), "explain window");
  std::string Dir;
  {
    const TMutexLock Guard(FLock);
    // False means that a stop was asked for while no folder had come, so there is no window to
    // start and nothing to remove.
    if (!FHanded.Wait(FLock, Stop, [this]() REQUIRES(FLock) { return !FDir.empty(); })) return;
    // Copied out so that the lock is not held while the window runs, which lasts as long as the
    // person leaves it open.
    Dir = FDir;
  }
  std::optional<TChildProcess> Window;
  try {
    Window.emplace(std::vector<std::string>{"deadlock-demo", "--explanation-window", Dir},
                   TChildOptions::Executing("/proc/self/exe"));
  } catch (const std::exception& E) {
    std::fprintf(stderr, "deadlock-demo: cannot start the explanation window: %s\n", E.what());
    explanation_files::RemoveLeft(Dir);
    return;
  }
  PassOnWhatItSays(*Window, Stop);
  // However the window ended, what it did not take goes too (after it is gone: BLOCKS for that).
  Window.reset();
  explanation_files::RemoveLeft(Dir);
}

void TExplanationLauncher::PassOnWhatItSays(TChildProcess& Window, const std::stop_token& Stop) {
  // What it says goes on to our standard output, for whoever started the program.
  std::string Line;
  while (!Stop.stop_requested()) {
    // The tenth of a second bounds how late a stop is noticed while the child is silent; a false
    // result alone does not mean that it has ended, hence the Running check.
    if (Window.ReadLine(Line, std::chrono::milliseconds(100))) {
      std::printf("%s\n", Line.c_str());
      std::fflush(stdout);
    } else if (!Window.Running()) {
      return;
    }
  }
}
