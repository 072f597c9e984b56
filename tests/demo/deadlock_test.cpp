// The deadlock itself, made deterministic: one pair's requests arranged in one batch, serviced by
// one pass, in a child process watched from here.
//
// A plain source's request ahead of its own target's in one batch freezes the main thread for
// good: WaitFor services only the fresh queue, the target's request stays held in the batch
// behind it, and the 1000 ms time-outs only restart the wait. The same arrangement with the
// safe pair ends, and so does the plain pair whose requests arrive target first.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>

#include "support/ChildProcess.h"

using namespace std::chrono_literals;

namespace {

// Long enough for several of WaitFor's 1000 ms time-outs to pass and change nothing.
constexpr auto kWatchdog = 3500ms;
constexpr auto kStartDeadline = 20s;

struct TCase {
  const char* Kind;
  const char* Order;
  bool Freezes;
};

void PrintTo(const TCase& C, std::ostream* Os) { *Os << C.Kind << " " << C.Order; }

class PairDeadlock : public testing::TestWithParam<TCase> {};

TEST_P(PairDeadlock, FreezesForGoodOnlyWhenASourceIsRunAheadOfItsOwnTarget) {
  const TCase& Case = GetParam();
  ChildProcess Child({PAIR_SCENARIO_EXE, Case.Kind, Case.Order});
  ASSERT_TRUE(Child.WaitForLine("arranged", kStartDeadline)) << Child.Output();

  if (Case.Freezes) {
    EXPECT_FALSE(Child.WaitForLine("pass ended", kWatchdog))
        << "the pass returned, so the main thread did not freeze";
    EXPECT_TRUE(Child.Running()) << Child.Output();
    return;  // the child is killed as it goes
  }
  const auto Status = Child.WaitForExit(kStartDeadline);
  ASSERT_TRUE(Status.has_value()) << "the pair did not end: " << Child.Output();
  EXPECT_TRUE(WIFEXITED(*Status) && WEXITSTATUS(*Status) == 0) << Child.Output();
  EXPECT_NE(Child.Output().find("pair ended"), std::string::npos) << Child.Output();
}

INSTANTIATE_TEST_SUITE_P(Orders, PairDeadlock,
                         testing::Values(TCase{"plain", "source-first", true},
                                         TCase{"safe", "source-first", false},
                                         TCase{"plain", "target-first", false},
                                         TCase{"safe", "target-first", false}),
                         [](const auto& Info) {
                           std::string Name = std::string(Info.param.Kind) + "_" + Info.param.Order;
                           for (char& C : Name)
                             if (C == '-') C = '_';
                           return Name;
                         });

}  // namespace
