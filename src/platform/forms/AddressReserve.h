// Address space put aside, to be given back when something must be built with no room left.
//
// An address-space limit (RLIMIT_AS) counts every mapping, also one nobody may touch; the
// commit charge and RLIMIT_DATA count only writable private ones. So the reserve is mapped
// without access and without a commit charge: it costs the limit its size and nothing else, and
// no page of it is ever touched.
//
// Main thread only (it is one process-wide piece of state of the error box); never raises and
// allocates nothing from the heap.
#pragma once

#include <cstddef>

class TAddressReserve {
 public:
  explicit constexpr TAddressReserve(std::size_t Size) : FSize(Size) {}
  ~TAddressReserve() { GiveBack(); }
  TAddressReserve(const TAddressReserve&) = delete;
  TAddressReserve& operator=(const TAddressReserve&) = delete;

  // Maps the reserve, unless it is held; without room for it, it stays not held.
  void Take() noexcept;
  // Unmaps it, if held.
  void GiveBack() noexcept;
  bool Held() const noexcept { return FBase != nullptr; }

 private:
  const std::size_t FSize;
  void* FBase = nullptr;
};
