// TDumpOnDemand: on SIGQUIT, the picture of that moment on standard error, and the program goes
// on, the way a Java virtual machine answers `kill -QUIT`.
//
// The picture: every thread object that exists, by name, with what it is doing (made and not
// started, running Execute, waiting at the SafeSynchronize gate, waiting for its answer: queued,
// held in a batch or its method running on the main thread, or ended); the main thread's frames
// inside the synchronize machinery, outermost first; and, when the main thread sits in a WaitFor
// that can never end, the diagnosis. Pass numbers and positions are those of the trace and the
// freeze report.
//
// The signal handler only writes a byte to a pipe (async-signal-safe; a flood of signals never
// blocks it). A thread of this object sleeps on that pipe, so a program that is never asked
// pays no wake-up at all; when woken it builds the picture and writes it. The threads it lists
// come from the thread roster (watch/ThreadRoster.h), which the program's thread observer must
// feed.
//
// Make it on the main thread, one at a time; the destructor (BLOCKS until a dump under way is
// written) puts the previous SIGQUIT action back.
#pragma once

#include <signal.h>

#include <string>
#include <thread>

class TDumpOnDemand {
 public:
  // Program: how the dump's first line names the program ("deadlock-demo").
  explicit TDumpOnDemand(std::string Program);
  ~TDumpOnDemand();
  TDumpOnDemand(const TDumpOnDemand&) = delete;
  TDumpOnDemand& operator=(const TDumpOnDemand&) = delete;

 private:
  void Serve();

  std::string FProgram;
  int FWake[2] = {-1, -1};  // the handler writes to [1]
  int FStop[2] = {-1, -1};  // the destructor writes to [1]
  struct sigaction FPrevious {};
  std::thread FThread;  // last: starts once the rest exists
};

// The picture itself, as the dump writes it. Any thread.
std::string DumpText(const std::string& Program);
