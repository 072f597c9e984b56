// What a frozen program leaves for safesync-explain and how it finds the viewer: what it writes
// is what a viewer reads, and its marker names it and no later process with its number; a write
// that fails (here the file size limit, as a full disk would) leaves nothing behind; the viewer
// is the one next to the program, else the first on PATH.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "explain/ExplanationFiles.h"
#include "explain/ExplanationLauncher.h"

namespace fs = std::filesystem;

namespace {

// A fresh, empty directory of this test's own, removed with what is in it when the object goes.
class TScratchDir {
 public:
  explicit TScratchDir(const std::string& Name)
      : FPath(testing::TempDir() + Name + "." + std::to_string(::getpid())) {
    fs::remove_all(FPath);
    fs::create_directory(FPath);
  }
  ~TScratchDir() { fs::remove_all(FPath); }
  const std::string& Path() const { return FPath; }
  std::string operator/(const std::string& Name) const { return FPath + "/" + Name; }
  bool Empty() const { return fs::is_empty(FPath); }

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

void Write(const std::string& Path, const std::string& Bytes,
           fs::perms Mode = fs::perms::owner_all) {
  std::ofstream(Path) << Bytes;
  fs::permissions(Path, Mode);
}

TEST(ExplanationFiles, WhatItsMakerLeftIsReadWholeAndRemovedWithoutAnythingElse) {
  TScratchDir Tmp("explanation_root");
  const std::string Trace(100 * 1000, 't');
  std::string Why;
  const std::string Dir = explanation_files::Leave(Tmp.Path(), Trace, "the diagnosis", Why);
  ASSERT_FALSE(Dir.empty()) << Why;
  const explanation_files::TFreezeFolder Folder(Dir);
  ASSERT_TRUE(Folder.Opened()) << Folder.Why();
  EXPECT_EQ(Folder.Marker(), explanation_files::MarkerText(::getpid()));
  std::string Diagnosis;
  ASSERT_TRUE(Folder.ReadDiagnosis(Diagnosis, Why)) << Why;
  EXPECT_EQ(Diagnosis, "the diagnosis");
  Write(Dir + "/keep", "someone else's");
  Folder.RemoveWritten();
  EXPECT_EQ(fs::directory_iterator(Dir)->path().filename(), "keep");
  fs::remove(Dir + "/keep");
  explanation_files::RemoveLeft(Dir);
  EXPECT_TRUE(Tmp.Empty());
}

// The marker names its maker by number and start: a process that reuses the number later (here
// the start tick differs) is not its maker. Anything not shaped as a marker names nobody.
TEST(ExplanationFiles, AMarkerNamesOneProcessAndNothingElseIsAMarker) {
  const std::string Mine = explanation_files::MarkerText(::getpid());
  EXPECT_EQ(explanation_files::MarkerMaker(Mine), ::getpid());
  {
    // What the process does in between (here it maps more memory) does not change its marker.
    std::vector<char> Grown(std::size_t{64} << 20, 'x');
    EXPECT_EQ(explanation_files::MarkerText(::getpid()), Mine) << Grown[Grown.size() / 2];
  }
  EXPECT_NE(Mine, explanation_files::MarkerText(::getppid()));
  const std::string Prefix = "left for safesync-explain by process ";
  const std::string Reused = Prefix + std::to_string(::getpid()) + " (started at tick 1)\n";
  EXPECT_NE(Reused, Mine) << "the start tick tells a reused number apart";
  EXPECT_EQ(explanation_files::MarkerMaker(Reused), ::getpid());
  for (const std::string& Bad :
       {std::string(), Prefix, Prefix + "12\n", Prefix + "0 (started at tick 5)\n",
        Prefix + "-3 (started at tick 5)\n", Prefix + "99999999999 (started at tick 5)\n",
        Prefix + "12 (started at tick )\n", Prefix + "12 (started at tick 5)",
        Prefix + "12 (started at tick 5)\nmore",
        std::string("deadlock-demo left this folder; made by 12\n")})
    EXPECT_FALSE(explanation_files::MarkerMaker(Bad)) << Bad;
}

TEST(ExplanationFiles, OnlyARealFolderOfThisUserIsOpened) {
  TScratchDir Tmp("explanation_open");
  fs::create_directory(Tmp / "dir");
  fs::create_directory_symlink(Tmp / "dir", Tmp / "link");
  Write(Tmp / "file", "x");
  EXPECT_TRUE(explanation_files::TFreezeFolder(Tmp / "dir").Opened());
  EXPECT_FALSE(explanation_files::TFreezeFolder(Tmp / "dir").Marker());
  for (const char* Name : {"link", "file", "missing"}) {
    const explanation_files::TFreezeFolder Folder(Tmp / Name);
    EXPECT_FALSE(Folder.Opened()) << Name;
    EXPECT_FALSE(Folder.Why().empty()) << Name;
  }
}

TEST(ExplanationLauncher, AWriteThatFailsLeavesNoFolderBehind) {
  TScratchDir Tmp("explanation_tmp");
  ::setenv("TMPDIR", Tmp.Path().c_str(), 1);
  const std::string Path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  ::setenv("PATH", (std::string(SAFESYNC_EXPLAIN_DIR) + ":" + Path).c_str(), 1);
  {
    safesync::TExplanationLauncher Launcher("explanation_files_test");
    ASSERT_FALSE(Launcher.Viewer().empty()) << "no safesync-explain next to the test or on PATH";
    TScopedFileSizeLimit Limit(4096);
    Launcher.Show("{\"text\": \"the diagnosis\"}", std::string(64 * 1024, ' '));
  }
  ::unsetenv("TMPDIR");
  ::setenv("PATH", Path.c_str(), 1);
  EXPECT_TRUE(Tmp.Empty()) << "left behind in " << Tmp.Path() << ": "
                           << fs::directory_iterator(Tmp.Path())->path();
}

// Next to the program first, then PATH in its order; only an executable file counts, and a
// relative entry of PATH (the current folder) never does.
TEST(ExplanationLauncher, TheViewerIsTheOneNextToTheProgramElseTheFirstOnPath) {
  TScratchDir Tmp("explanation_find");
  for (const char* Dir : {"prog", "alone", "a", "b", "c", "d"}) fs::create_directory(Tmp / Dir);
  const auto Viewer = [&](const std::string& Dir) { return Tmp / Dir + "/safesync-explain"; };
  Write(Viewer("prog"), "#!/bin/sh\n");
  Write(Viewer("a"), "plain file", fs::perms::owner_read | fs::perms::owner_write);
  fs::create_directory(Viewer("b"));  // a folder of that name
  Write(Viewer("c"), "#!/bin/sh\n");
  Write(Viewer("d"), "#!/bin/sh\n");
  const std::string Path = Tmp / "a" + ":" + Tmp / "b" + "::" + Tmp / "c" + ":" + Tmp / "d";
  struct TCase {
    std::string Program;
    const char* SearchPath;
    std::string Found;
  };
  const std::string Relative = "prog";  // a PATH entry relative to the current folder
  const std::string OnlyA = Tmp / "a";  // a plain file of that name, not executable
  const TCase Cases[] = {
      {Tmp / "prog/deadlock-demo", Path.c_str(), Viewer("prog")},
      {Tmp / "alone/deadlock-demo", Path.c_str(), Viewer("c")},
      {Tmp / "alone/deadlock-demo", nullptr, ""},
      {Tmp / "alone/deadlock-demo", "", ""},
      {"", Path.c_str(), Viewer("c")},
      {Tmp / "alone/deadlock-demo", OnlyA.c_str(), ""},
  };
  for (const TCase& C : Cases)
    EXPECT_EQ(safesync::FindExplanationViewer(C.Program, C.SearchPath), C.Found)
        << C.Program << " with PATH " << (C.SearchPath ? C.SearchPath : "(unset)");
  const std::string Here = fs::current_path();
  fs::current_path(Tmp.Path());
  EXPECT_EQ(safesync::FindExplanationViewer(Tmp / "alone/x", Relative.c_str()), "");
  fs::current_path(Here);
}

}  // namespace
