#include "watch/DumpOnDemand.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <sstream>
#include <system_error>

#include "safesync/Diagnostics.h"
#include "safesync/SyncQueue.h"
#include "watch/ThreadRoster.h"
#include "watch/Watchdog.h"

namespace safesync::watch_internal {

namespace {

#ifdef DEADLOCK_DUMP_SEAMS
#define DUMP_SEAM(Point, Fd) ::dump_seams::Reached(::dump_seams::TPoint::Point, Fd)
#else
#define DUMP_SEAM(Point, Fd) static_cast<void>(0)
#endif

// Where the handler writes; -1 while no dump is installed. Lock-free, so the handler may read it.
std::atomic<int> WakeFd{-1};
// Handlers between their announcement and their byte written, on any thread.
std::atomic<int> HandlersInside{0};
static_assert(std::atomic<int>::is_always_lock_free);

// The handler announces itself and then loads the descriptor; the destructor takes the
// descriptor away and then looks for handlers. Both sides store and then load (the store-buffer
// pattern): only seq_cst on all four makes sure that one of them sees the other, so a handler
// either finds -1 or is seen by the destructor, which waits for it before it closes the pipe.
void OnQuit(int) {
  const int Saved = errno;
  HandlersInside.fetch_add(1, std::memory_order_seq_cst);
  if (const int Fd = WakeFd.load(std::memory_order_seq_cst); Fd >= 0) {
    DUMP_SEAM(HandlerHoldsWakeFd, Fd);
    const char Byte = 1;
    (void)!::write(Fd, &Byte, 1);
  }
  HandlersInside.fetch_sub(1, std::memory_order_seq_cst);
  errno = Saved;
}

// BLOCKS until no handler is between loading the descriptor and writing its byte: a handler
// only writes one byte to a pipe that never blocks, so this is a short spin.
void WaitForHandlersToLeave() {
  if (HandlersInside.load(std::memory_order_seq_cst) == 0) return;
  DUMP_SEAM(CloseWaitsForHandler, -1);
  while (HandlersInside.load(std::memory_order_seq_cst) != 0) ::sched_yield();
}

void MakePipe(int (&Fds)[2]) {
  // O_NONBLOCK serves both ends: the handler's write cannot block, and Serve's drain loop ends
  // once the pipe is empty.
  if (::pipe2(Fds, O_CLOEXEC | O_NONBLOCK) != 0)
    throw std::system_error(errno, std::generic_category(), "cannot make the dump's pipe");
}

void ClosePipe(int (&Fds)[2]) {
  for (int& Fd : Fds) {
    if (Fd >= 0) ::close(Fd);
    Fd = -1;
  }
}

// Allocates nothing.
void WriteAllTo(int Fd, const std::string& Text) noexcept {
  for (std::size_t Done = 0; Done < Text.size();) {
    const ssize_t N = ::write(Fd, Text.data() + Done, Text.size() - Done);
    if (N < 0 && errno == EINTR) continue;
    if (N <= 0) return;  // nowhere to write: the dump is lost, the program goes on
    Done += static_cast<std::size_t>(N);
  }
}

// What the threads with a request on the main thread's side wait for, from the picture and the
// queue: every other running thread is in its Execute (or at the gate).
std::map<const TThread*, std::string> Answers(const TMainThreadPicture& Picture) {
  std::map<const TThread*, std::string> Waits;
  for (const TSyncRequest& R : SyncQueueSnapshot())
    Waits[R.Thread] = "waiting for its answer: queued, not yet taken by a pass";
  // Frames are applied after the queue, so a thread found in both gets the batch's text.
  for (const TMainFrame& F : Picture.Frames) {
    if (F.Kind != TMainFrame::TKind::Pass) continue;
    const std::string Of = " of the batch of pass " + std::to_string(F.Pass);
    // Positions before Running are passed over. With a batch of three and Running at 1, position 2
    // is shown as running, position 3 as held, and position 1 gets no entry.
    for (std::size_t P = F.Running; P < F.Batch.size(); ++P) {
      Waits[F.Batch[P]] =
          P == F.Running ? "waiting for its answer: its method runs on the main "
                           "thread, at position " +
                               std::to_string(P + 1) + Of
                         : "waiting for its answer: held at position " + std::to_string(P + 1) + Of;
    }
  }
  return Waits;
}

std::string Doing(const TThreadRoster::TEntry& E,
                  const std::map<const TThread*, std::string>& Waits) {
  switch (E.Life) {
    case TThreadRoster::TLife::Made:
      return "made, not started";
    case TThreadRoster::TLife::Ended:
      return "ended";
    case TThreadRoster::TLife::Running:
      break;
  }
  // A pending request is more telling than the gate or Execute, so it is looked up first, and just
  // for threads the roster holds as running.
  if (auto It = Waits.find(E.Thread); It != Waits.end()) return It->second;
  return E.AtGate ? "waiting at the gate" : "running Execute";
}

}  // namespace

std::string DumpText(const std::string& Program) {
  const TMainThreadPicture Picture = SnapshotMainThread();
  const std::vector<TThreadRoster::TEntry> Threads = ThreadRoster().Threads();
  const std::map<const TThread*, std::string> Waits = Answers(Picture);
  // Named from the same copy of the roster, so every line speaks of the same threads.
  std::map<const TThread*, std::string> Names;
  for (const TThreadRoster::TEntry& E : Threads)
    Names[E.Thread] = E.Name.empty() ? "an unnamed thread" : E.Name;
  const TThreadNamer NameOf = [&Names](const TThread* T) {
    auto It = Names.find(T);
    // Reached when a thread in the main thread's picture left the roster before the roster was
    // copied.
    return It == Names.end() ? std::string("a thread freed meanwhile") : It->second;
  };
  const std::vector<TStuckWait> Stuck = FindStuckWaits(Picture);

  std::ostringstream Out;
  Out << Program << ": dump on SIGQUIT, " << Picture.PassesStarted << " pass(es) so far\n"
      << "Threads (" << Threads.size() << "):\n";
  for (const TThreadRoster::TEntry& E : Threads)
    Out << "  " << NameOf(E.Thread) << ": " << Doing(E, Waits) << "\n";
  if (Picture.Frames.empty())
    Out << "Main thread: outside the synchronize machinery (its message loop, or a method of "
           "its own)\n";
  else
    Out << "Main thread, outermost first:\n" << DescribeFrames(Picture, NameOf);
  if (!Stuck.empty())
    Out << "FROZEN: the main thread is in a WaitFor that can never end.\n"
        << "Why it cannot end:\n"
        << DescribeStuckWaits(Picture, Stuck, NameOf);
  else
    Out << "Not frozen: no wait of the main thread is one that can never end.\n";
  return Out.str();
}

TDumpOnDemand::TDumpOnDemand(std::string Program)
    : FProgram(std::move(Program)), FNoMemory(FProgram + ": no memory for the dump on SIGQUIT\n") {
  MakePipe(FWake);
  try {
    MakePipe(FStop);
  } catch (...) {
    ClosePipe(FWake);
    throw;
  }
  WakeFd.store(FWake[1], std::memory_order_seq_cst);
  struct sigaction Action {};
  Action.sa_handler = &OnQuit;
  sigemptyset(&Action.sa_mask);
  Action.sa_flags = SA_RESTART;
  ::sigaction(SIGQUIT, &Action, &FPrevious);
  try {
    FThread = std::thread([this] { Serve(); });
  } catch (...) {
    ::sigaction(SIGQUIT, &FPrevious, nullptr);
    WakeFd.store(-1, std::memory_order_seq_cst);
    WaitForHandlersToLeave();
    ClosePipe(FStop);
    ClosePipe(FWake);
    throw;
  }
}

TDumpOnDemand::~TDumpOnDemand() {
  ::sigaction(SIGQUIT, &FPrevious, nullptr);
  WakeFd.store(-1, std::memory_order_seq_cst);
  const char Byte = 1;
  (void)!::write(FStop[1], &Byte, 1);
  FThread.join();
  WaitForHandlersToLeave();
  ClosePipe(FStop);
  ClosePipe(FWake);
}

void TDumpOnDemand::Serve() {
  ::pthread_setname_np(::pthread_self(), "sigquit dump");
  pollfd Fds[2] = {{FWake[0], POLLIN, 0}, {FStop[0], POLLIN, 0}};
  for (;;) {
    if (::poll(Fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (Fds[1].revents != 0) return;
    if (Fds[0].revents == 0) continue;
    char Drain[64];
    while (::read(FWake[0], Drain, sizeof Drain) > 0) {
    }
    try {
      WriteAllTo(STDERR_FILENO, DumpText(FProgram));
    } catch (...) {
      // Most likely no memory: the line was made beforehand, so saying it allocates nothing.
      WriteAllTo(STDERR_FILENO, FNoMemory);
    }
  }
}

}  // namespace safesync::watch_internal
