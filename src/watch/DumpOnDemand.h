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
// blocks it). A thread of this object ("sigquit dump" to gdb and top) sleeps on that pipe, so a
// program that is never asked pays no wake-up at all; when woken it builds the picture and
// writes it. With no memory for the picture it writes one line that says so, allocating
// nothing, and goes on waiting: a later SIGQUIT may find the memory. The threads it lists come
// from the thread roster (watch/ThreadRoster.h), which the program's thread observer must feed.
//
// Make it on the main thread, one at a time; the destructor puts the previous SIGQUIT action
// back and BLOCKS until a dump under way is written and until every handler that was already
// running (on any thread) has left: only then is the pipe closed, so a handler never writes its
// byte into a descriptor that meanwhile stands for something else.
#pragma once

#include <signal.h>

#include <string>
#include <thread>

namespace safesync::watch_internal {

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
  std::string FNoMemory;    // the line for a dump that finds no memory, made while there is some
  int FWake[2] = {-1, -1};  // the handler writes to [1]
  int FStop[2] = {-1, -1};  // the destructor writes to [1]
  struct sigaction FPrevious {};
  std::thread FThread;  // last: starts once the rest exists
};

// The picture itself, as the dump writes it. Any thread.
std::string DumpText(const std::string& Program);

}  // namespace safesync::watch_internal

// In-tree code (the window, the lab, their tests) names these unqualified.
using safesync::watch_internal::DumpText;
using safesync::watch_internal::TDumpOnDemand;

#ifdef DEADLOCK_DUMP_SEAMS
// Pause points, compiled in only for a test that builds DumpOnDemand.cpp itself with
// DEADLOCK_DUMP_SEAMS defined and then defines dump_seams::Reached.
namespace dump_seams {
enum class TPoint {
  // In the signal handler, with the wake descriptor loaded and its byte not yet written. Runs
  // in the handler: may BLOCK only on what is async-signal-safe (an atomic). Fd: that descriptor.
  HandlerHoldsWakeFd,
  // In the destructor, once, when it finds a handler still running before it closes the pipe.
  // Fd: -1.
  CloseWaitsForHandler,
};
void Reached(TPoint Point, int Fd);
}  // namespace dump_seams
#endif
