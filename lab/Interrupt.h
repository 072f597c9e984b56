// SIGINT and SIGTERM for the lab, taken on a thread of its own instead of in a signal handler,
// so that what the lab does about them (stop its trials, report) may lock and allocate.
//
// CatchInterruptions blocks both signals in the calling thread and starts the thread that waits
// for them. Call it once, from the main thread, before any other thread exists: every thread
// made later inherits the blocked set, so the signals reach only that thread. OnSignal runs
// there with the signal's number, for the first signal; a second one ends the process at once
// with 128 + its number.
#pragma once

#include <functional>

void CatchInterruptions(std::function<void(int)> OnSignal);
