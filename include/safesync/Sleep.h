// Sleep: blocks the calling thread for at least the given time.
// Any thread may call it. On the main thread nothing is serviced while it sleeps.
#pragma once

#include <chrono>

namespace safesync {

// In milliseconds, as the classic code has it: Sleep(20).
void Sleep(unsigned Milliseconds);
// Any duration that converts to milliseconds without loss: Sleep(20ms), Sleep(2s). A duration
// below zero sleeps not at all.
void Sleep(std::chrono::milliseconds Duration);

}  // namespace safesync
