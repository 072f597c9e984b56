// Which thread is the main thread.
//
// The main thread is the one that ran the program's start-up code (static initialisation); it
// runs the message loop and every synchronized method. These queries are cheap and may be called
// from any thread at any time.
#pragma once

#include <thread>

namespace safesync {

// The main thread's identity, captured during start-up.
std::thread::id MainThreadID();

bool IsMainThread();

// The calling thread's system thread id (what `ps -L` and a debugger show), for messages.
unsigned long CurrentThreadId();

}  // namespace safesync
