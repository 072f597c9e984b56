// The main of the tests that also run with every spin off: Google Test's own flags, and
// `--no-spin`, which sets the thread layer's spin limit to 0 for the whole run, before any
// thread is made, so that each wait goes straight to its sleep.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>

#include "platform/threads/TestingHooks.h"

using namespace safesync;

int main(int Argc, char** Argv) {
  testing::InitGoogleTest(&Argc, Argv);  // takes out the flags it knows
  std::optional<testing_internal::TScopedSpinLimit> NoSpin;
  for (int I = 1; I < Argc; ++I) {
    if (std::strcmp(Argv[I], "--no-spin") != 0) {
      std::fprintf(stderr, "%s: unknown argument '%s' (only --no-spin and --gtest_*)\n", Argv[0],
                   Argv[I]);
      return 2;
    }
    NoSpin.emplace(std::chrono::nanoseconds(0));
  }
  return RUN_ALL_TESTS();
}
