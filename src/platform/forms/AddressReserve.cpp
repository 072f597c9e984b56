/*
 * Maps and unmaps one inaccessible block; a null FBase means it is not held.
 */
#include "platform/forms/AddressReserve.h"

#include <sys/mman.h>

void TAddressReserve::Take() noexcept {
  if (FBase != nullptr) return;
  void* const Base =
      ::mmap(nullptr, FSize, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  // After a failure FBase stays null, so Take can retry.
  if (Base != MAP_FAILED) FBase = Base;
}

void TAddressReserve::GiveBack() noexcept {
  if (FBase == nullptr) return;
  ::munmap(FBase, FSize);
  FBase = nullptr;
}
