#include "platform/threads/CriticalSection.h"

#include <cassert>

TCriticalSection::TCriticalSection() = default;
TCriticalSection::~TCriticalSection() = default;

void TCriticalSection::Acquire() {
  Permit.acquire();
  Closed.store(true, std::memory_order_relaxed);
}

void TCriticalSection::Release() {
  [[maybe_unused]] const bool WasClosed = Closed.exchange(false, std::memory_order_relaxed);
  assert(WasClosed && "TCriticalSection::Release: the gate is already open");
  Permit.release();
}
