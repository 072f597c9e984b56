// The testing hooks' scopes: refused while a thread object exists, and each puts back, as it
// ends, the hook it replaced.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/threads/TestingHooks.h"
#include "safesync/Exceptions.h"
#include "support/TestThreads.h"

using namespace safesync;

using namespace std::chrono_literals;

namespace {

void IgnoreThread(const TThread*, testing_internal::TThreadEvent) {}
void IgnoreRequests(std::span<const TSyncRequest* const>) {}
struct TNoGateHooks : testing_internal::TGateHooks {};

// Each scope, by name, as something that installs it for as long as the returned object lives.
struct TScopeCase {
  const char* Name;
  std::function<std::shared_ptr<void>()> Install;
};

TCriticalSection Gate;
TNoGateHooks NoGateHooks;

const TScopeCase kScopes[] = {
    {"TScopedThreadObserver",
     [] { return std::make_shared<testing_internal::TScopedThreadObserver>(&IgnoreThread); }},
    {"TScopedSyncQueueObserver",
     [] { return std::make_shared<testing_internal::TScopedSyncQueueObserver>(&IgnoreRequests); }},
    {"TScopedSyncPassObserver",
     [] { return std::make_shared<testing_internal::TScopedSyncPassObserver>(&IgnoreRequests); }},
    {"TScopedSpinLimit", [] { return std::make_shared<testing_internal::TScopedSpinLimit>(0ns); }},
    {"TScopedGateHooks",
     [] { return std::make_shared<testing_internal::TScopedGateHooks>(Gate, NoGateHooks); }},
};

// Fault: a hook swapped under running threads, which may be inside the old one or read it half
// way. A suspended thread counts: it exists and will run.
TEST(TestingHooks, EachIsRefusedWhileAThreadObjectExists) {
  auto* Idle = new TFnThread([](TFnThread&) {});
  for (const TScopeCase& Scope : kScopes) {
    SCOPED_TRACE(Scope.Name);
    try {
      Scope.Install();
      ADD_FAILURE() << "installed while a thread object exists";
    } catch (const EThread& E) {
      const std::string Message = E.what();
      EXPECT_NE(Message.find(Scope.Name), std::string::npos) << Message;
      EXPECT_NE(Message.find("while 1 thread object(s) exist"), std::string::npos) << Message;
    }
  }
  Idle->Free();
  for (const TScopeCase& Scope : kScopes) {
    SCOPED_TRACE(Scope.Name);
    EXPECT_NO_THROW(Scope.Install()) << "refused once every thread was freed";
  }
}

// Records the events of the threads it sees under its name.
std::vector<std::string> Seen;
template <const char* Name>
void Record(const TThread*, testing_internal::TThreadEvent Event) {
  if (Event == testing_internal::TThreadEvent::Made) Seen.emplace_back(Name);
}
constexpr char kOuter[] = "outer";
constexpr char kInner[] = "inner";

void MakeAndFreeOne() {
  (new TFnThread([](TFnThread&) {}))->Free();
}

// Fault: a scope that clears the hook as it ends instead of putting back the one it replaced.
// A refused scope changes nothing either.
TEST(TestingHooks, AScopePutsBackTheHookItReplaced) {
  Seen.clear();
  {
    const testing_internal::TScopedThreadObserver Outer(&Record<kOuter>);
    MakeAndFreeOne();
    {
      const testing_internal::TScopedThreadObserver Inner(&Record<kInner>);
      MakeAndFreeOne();
    }
    MakeAndFreeOne();
    auto* Idle = new TFnThread([](TFnThread&) {});  // seen by the outer one
    EXPECT_THROW(testing_internal::TScopedThreadObserver Refused(&Record<kInner>), EThread);
    Idle->Free();
  }
  MakeAndFreeOne();  // seen by nobody
  EXPECT_EQ(Seen, (std::vector<std::string>{"outer", "inner", "outer", "outer"}));
}

}  // namespace
