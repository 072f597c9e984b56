// What a frozen window leaves for its explanation window: what it writes is what the window's
// process takes, and then nothing stays; a write that fails (here the file size limit, as a full
// disk would) leaves nothing behind, and nothing is handed on.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <string>

#include "demo/ExplanationFiles.h"
#include "demo/ExplanationLauncher.h"

namespace {

// A fresh, empty directory of this test's own, removed with what is in it when the object goes.
class TScratchDir {
 public:
  explicit TScratchDir(const std::string& Name)
      : FPath(testing::TempDir() + Name + "." + std::to_string(::getpid())) {
    std::filesystem::remove_all(FPath);
    std::filesystem::create_directory(FPath);
  }
  ~TScratchDir() { std::filesystem::remove_all(FPath); }
  const std::string& Path() const { return FPath; }
  bool Empty() const { return std::filesystem::is_empty(FPath); }

 private:
  std::string FPath;
};

// While in scope, files cannot grow past Bytes: a write beyond fails with EFBIG.
class TScopedFileSizeLimit {
 public:
  explicit TScopedFileSizeLimit(rlim_t Bytes) {
    ::getrlimit(RLIMIT_FSIZE, &FPrevious);
    FPreviousAction = std::signal(SIGXFSZ, SIG_IGN);
    const rlimit Limit{Bytes, FPrevious.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &Limit);
  }
  ~TScopedFileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &FPrevious);
    std::signal(SIGXFSZ, FPreviousAction);
  }

 private:
  rlimit FPrevious{};
  void (*FPreviousAction)(int) = nullptr;
};

TEST(ExplanationFiles, WhatItsMakerLeftIsTakenWholeAndNothingStays) {
  TScratchDir Tmp("explanation_root");
  const std::string Trace(100 * 1000, 't');
  std::string Why;
  const std::string Dir = explanation_files::Leave(Tmp.Path(), Trace, "the diagnosis", Why);
  ASSERT_FALSE(Dir.empty()) << Why;
  explanation_files::TFiles Files;
  ASSERT_EQ(explanation_files::Take(Dir, ::getpid(), Files, Why), explanation_files::TTaken::Taken)
      << Why;
  EXPECT_EQ(Files.Trace, Trace);
  EXPECT_EQ(Files.Diagnosis, "the diagnosis");
  EXPECT_TRUE(Tmp.Empty());
}

TEST(ExplanationLauncher, AWriteThatFailsLeavesNoFolderBehind) {
  TScratchDir Tmp("explanation_tmp");
  ::setenv("TMPDIR", Tmp.Path().c_str(), 1);
  {
    TExplanationLauncher Launcher;
    const TThreadNamer NameOf = [](const safesync::TThread*) { return std::string("t"); };
    TScopedFileSizeLimit Limit(4096);
    Launcher.Show({}, NameOf, "the diagnosis", std::string(64 * 1024, ' '));
  }
  ::unsetenv("TMPDIR");
  EXPECT_TRUE(Tmp.Empty()) << "left behind in " << Tmp.Path() << ": "
                           << std::filesystem::directory_iterator(Tmp.Path())->path();
}

}  // namespace
