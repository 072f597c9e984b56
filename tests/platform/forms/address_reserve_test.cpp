// The room the error box keeps: address space that counts against an address-space limit, and
// nothing else (no commit charge, no data-segment limit, no memory).
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "platform/forms/AddressReserve.h"

namespace {

// A field of /proc/self/status, in KiB: VmSize is the address space, VmData the private
// writable mappings (what RLIMIT_DATA and the commit charge count), VmRSS the memory.
long StatusKb(const std::string& Field) {
  std::ifstream Status("/proc/self/status");
  std::string Key;
  long Kb = 0;
  while (Status >> Key) {
    if (Key == Field + ":") {
      Status >> Kb;
      return Kb;
    }
    Status.ignore(1 << 16, '\n');
  }
  return -1;
}

// Fault: the reserve was mapped readable and writable, so it was charged as committed memory.
TEST(AddressReserve, CountsAsAddressSpaceOnly) {
  constexpr long kKb = 64 << 10;  // far above anything else this test maps meanwhile
  TAddressReserve Reserve(kKb << 10);
  const long Size = StatusKb("VmSize"), Data = StatusKb("VmData");
  Reserve.Take();
  ASSERT_TRUE(Reserve.Held());
  EXPECT_GE(StatusKb("VmSize") - Size, kKb);
  EXPECT_LT(StatusKb("VmData") - Data, kKb) << "charged as writable memory";
  Reserve.Take();  // held already: nothing more
  EXPECT_LT(StatusKb("VmSize") - Size, 2 * kKb);
  Reserve.GiveBack();
  EXPECT_FALSE(Reserve.Held());
  EXPECT_LT(StatusKb("VmSize") - Size, kKb) << "given back";
}

}  // namespace
