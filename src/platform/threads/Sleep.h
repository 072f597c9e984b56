// Sleep: blocks the calling thread for at least the given number of milliseconds.
// Any thread may call it. On the main thread nothing is serviced while it sleeps.
#pragma once

namespace safesync {

void Sleep(unsigned Milliseconds);

}  // namespace safesync
