// Thread names: the name a thread's maker gives it is what the thread reports, and its system
// thread carries the short form that debuggers and /proc show, set before Execute runs.
#include <gtest/gtest.h>
#include <pthread.h>

#include <string>

#include "safesync/Exceptions.h"
#include "support/TestThreads.h"

using namespace safesync;

namespace {

std::string OwnSystemName() {
  char Name[16] = {};
  pthread_getname_np(pthread_self(), Name, sizeof Name);
  return Name;
}

struct TNameCase {
  const char* Label;
  const char* Name;
  const char* SystemName;  // as given to SetName; nullptr: not named at all
  const char* Expected;    // the system name inside Execute; nullptr: the maker's own
};

void PrintTo(const TNameCase& C, std::ostream* Os) { *Os << C.Label; }

class ThreadName : public testing::TestWithParam<TNameCase> {};

TEST_P(ThreadName, TheSystemThreadCarriesItsShortNameFromTheStartOfExecute) {
  const TNameCase& C = GetParam();
  std::string Seen;
  auto* T = new TFnThread([&Seen](TFnThread&) { Seen = OwnSystemName(); });
  if (C.SystemName != nullptr) T->SetName(C.Name, C.SystemName);
  T->Resume();
  (void)T->WaitFor();
  EXPECT_EQ(T->Name(), C.SystemName != nullptr ? C.Name : "");
  T->Free();
  EXPECT_EQ(Seen, C.Expected != nullptr ? C.Expected : OwnSystemName());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ThreadName,
    testing::Values(
        TNameCase{"GivenBoth", "plain click 1 pair 4 target", "c1p4 target", "c1p4 target"},
        TNameCase{"ShortNameCutTo15Bytes", "x", "0123456789abcdefgh", "0123456789abcde"},
        TNameCase{"NoShortNameTakesTheNamesStart", "plain click 1 pair 4 target", "",
                  "plain click 1 p"},
        TNameCase{"UnnamedKeepsTheMakersName", "", nullptr, nullptr}),
    [](const auto& Info) { return std::string(Info.param.Label); });

TEST(ThreadName, IsRefusedOnceTheThreadIsResumedAndStaysAsItWas) {
  auto* T = new TFnThread([](TFnThread&) {});
  T->SetName("first", "first");
  T->Resume();
  EXPECT_THROW(T->SetName("second"), EThread);
  (void)T->WaitFor();
  EXPECT_EQ(T->Name(), "first");
  T->Free();
}

}  // namespace
