// TFreezeWatch: a program built on SafeSync explains its own freeze. One object, made at start-up:
//
//   #include <safesync/watch/FreezeWatch.h>   // this header is SafeSync::watch, all of it
//
//   safesync::TFreezeWatch Watch({.Watchdog = std::chrono::seconds(3),
//                                 .TracePath = "/tmp/myprogram-trace.json",
//                                 .OnFreeze = [](const safesync::TFreezeReport& R) { ... }});
//
// What it gives the program while it exists:
//   - a watchdog on the main thread's passes: it tells a main thread that is frozen from one that
//     is merely busy. Frozen means: the main thread has not left the synchronize machinery for
//     the watchdog's time (Watchdog), and it sits in a main-thread WaitFor whose thread can never
//     end, because that thread's request is held, not yet run, in a batch that encloses the wait
//     (the plain Synchronize's freeze), or because it is the very request running further down
//     the main thread's stack (a chain: C0's method waits for C1 while C1's method, below it,
//     waits for C2). A main thread that is away for long in a wait that can still end, or in a
//     long method, is never reported, however long it takes;
//   - at a freeze, once: the diagnosis (the main thread's frames, outermost first, and why each
//     stuck wait can never end, threads named by their TThread::SetName names) on standard error,
//     the trace up to that moment in TracePath, the explanation window (with ExplainWindow, see
//     below), and the report to OnFreeze;
//   - with DumpOnSigquit, `kill -QUIT <pid>` writes what every thread object is doing to
//     standard error and the program goes on (see below);
//   - the trace on demand (WriteTrace), when TracePath is set.
//
// Who may call what, and from which thread:
//   The constructor and the destructor: the main thread, one TFreezeWatch at a time. Make it
//     before the program's first thread object: a thread made earlier is known to the dump and
//     the diagnosis once it starts, and one started earlier is "an unknown thread" there. The
//     constructor raises std::invalid_argument, having started nothing, for options it cannot
//     honour (a TracePath that cannot be written, a Watchdog time below 10 ms); the message is
//     one line that says why.
//   The destructor stops the watchdog, then the explanation viewer's thread (ending a viewer
//     still open), then the dump (BLOCKS for at most one polling interval of the watchdog, a
//     tenth of a second for the viewer, and until a dump under way is written) and puts back the
//     SIGQUIT action it found. After a freeze the main thread never gets there: the frozen
//     program is ended from outside (kill), as it has to be.
//   OnFreeze runs on the watchdog's own thread ("freeze watch" to gdb and top), never on the main
//     thread (which is frozen), once per TFreezeWatch, after the diagnosis is on standard error,
//     the trace written and the explanation window handed its files. It may take as long as it
//     likes and may end the process (std::_Exit); it must not wait for the main thread. What it
//     raises is reported in one line on standard error and dropped.
//   WriteTrace, Frozen: any thread, at any time while the object exists.
//
// Signals: a library must not take a signal behind the program's back, so SIGQUIT is left alone
// unless DumpOnSigquit is true. With it, the constructor installs a handler that only writes a
// byte to a pipe; a thread of the watch's ("sigquit dump") sleeps on that pipe and writes the dump,
// so a program that is never asked pays nothing. The handler it replaced comes back with the
// destructor.
//
// What it costs a program that never freezes: a thread that sleeps, with no time limit, while the
// main thread is outside the synchronize machinery (where no freeze can be), and while the main
// thread is inside it wakes every Watchdog / 10, or every 50 ms when that is longer, to read a
// count (and, once the main thread has stayed inside for the watchdog's time, to copy its
// picture); on the main thread, where it enters the machinery from outside, one load of a line
// that the watch's thread writes only as it goes to sleep, and one wake-up call when it is
// asleep; one more load, and a short lock of the roster, where a thread object is made, starts,
// ends and is freed; tracing, only when TracePath or ExplainWindow is set (safesync/Trace.h says
// what it costs); with ExplainWindow, one more thread that sleeps until a freeze. Measured
// (docs/library.md, release build, three pinned cores): idle, its thread goes to sleep once and
// is not woken again; 10,000 safe clicks of ten pairs take the same wall time with and without
// it, not one is reported frozen, and a profile puts about 1 % of their CPU time in the watch
// (not shown to be under it), nearly all of it the roster's steps for each thread.
//
// The explanation window: with ExplainWindow, a freeze also starts safesync-explain, the viewer
// (installed with the programs), on a private folder that holds the diagnosis and the trace
// (safesync-explain.XXXXXX under $TMPDIR or /tmp, removed once the viewer ends). The viewer is
// looked for when the watch is made: first next to the running program (the folder of
// /proc/self/exe), then in the absolute folders of PATH. When there is none, the freeze writes
// one line to standard error ("PROGRAM: cannot show the explanation window: no safesync-explain
// next to this program or on PATH") and goes on as without the option: the diagnosis, the trace
// and OnFreeze are not held up. The viewer runs in a child process started by a thread the
// constructor makes ("explain window"): the viewer's process is tied to the thread that starts
// it, and at a freeze the main thread can start nothing. What the viewer prints goes to the
// program's standard output; its "End the frozen program" ends this process (SIGKILL).
// Everything the viewer shows is in the report to OnFreeze too: the text, the JSON and the
// trace.
//
// Link SafeSync::watch (CMake, find_package(SafeSync CONFIG)); it brings SafeSync::safesync. No
// Qt, and no header of anyone else's: what it needs to write its JSON stays inside the library.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "safesync/Diagnostics.h"

namespace safesync {

class TThread;

// A wait that can never end: the WaitFor at Picture.Frames[WaitFrame] waits for Awaited, whose
// request is at Held: held, not yet run, there (kind Held); or running there (kind Enclosing,
// and then Held.Position is that pass's running position).
struct TStuckWait {
  enum class TKind { Held, Enclosing };
  TKind Kind;
  std::size_t WaitFrame;
  const TThread* Awaited;
  THeldRequest Held;
};

// Every wait of the picture that can never end, outermost first. Any thread.
std::vector<TStuckWait> FindStuckWaits(const TMainThreadPicture& Picture);

struct TFreezeDiagnosis {
  TMainThreadPicture Picture;
  std::vector<TStuckWait> Stuck;  // never empty for a freeze
  std::chrono::milliseconds AwayFromLoop{0};
};

// What OnFreeze is handed. Thread addresses in Diagnosis are for comparison only: a thread may be
// freed at any time; its name is in Text and Json.
struct TFreezeReport {
  TFreezeDiagnosis Diagnosis;
  // The diagnosis as written to standard error: "FROZEN: ...", then the main thread's frames and
  // why each stuck wait can never end. Passes by their process-wide number (as in the trace),
  // requests by their position in their pass's batch, from 1.
  std::string Text;
  // The same as one JSON object: away_from_loop_ms, frames, stuck_waits, text, and program (the
  // name Program gives).
  std::string Json;
  // The trace up to the freeze, as a Chrome trace event file (Perfetto's UI opens it); empty when
  // the watch does not trace (neither TracePath nor ExplainWindow).
  std::string TraceJson;
  // Where that trace was written; empty when it was not (no TracePath, or the write failed: the
  // reason is then on standard error).
  std::string TraceWritten;
};

// Every member has its default, so that a designated initializer names only those it sets (and
// GCC's -Wextra asks for no others).
struct TFreezeWatchOptions {
  // How long the main thread must stay inside the synchronize machinery, in a wait that can
  // never end, before it is reported.
  std::chrono::milliseconds Watchdog{3000};
  // Not empty: trace the synchronize machinery from now on, and write the trace here at a freeze
  // and on WriteTrace (whole or not at all: a write that fails leaves the file as it was).
  std::string TracePath{};
  // Run at a freeze, on the watchdog's thread; see above.
  std::function<void(const TFreezeReport&)> OnFreeze{};
  // Answer SIGQUIT with the dump of every thread (see above). Off: SIGQUIT is not touched.
  bool DumpOnSigquit = false;
  // Write the diagnosis to standard error at a freeze.
  bool DiagnosisToStderr = true;
  // How the dump and the trace name the program; empty: the program's own name (its comm).
  std::string Program{};
  // A count that moves whenever the main thread comes round its own loop, for a program that
  // keeps one; empty: the watch's own, which moves whenever the main thread enters or leaves the
  // synchronize machinery. Called on the watchdog's thread: it must only read.
  std::function<unsigned long()> Heartbeat{};
  // Start the explanation window (safesync-explain) at a freeze; see above. Traces from now on,
  // with or without a TracePath.
  bool ExplainWindow = false;
};

class TFreezeWatch {
 public:
  explicit TFreezeWatch(TFreezeWatchOptions Options = {});
  ~TFreezeWatch();
  TFreezeWatch(const TFreezeWatch&) = delete;
  TFreezeWatch& operator=(const TFreezeWatch&) = delete;

  // Writes the trace up to now to TracePath. False, with Why set to one line, when the watch has
  // no TracePath, when the file cannot be written, or after a freeze, whose trace it keeps there.
  // One write at a time: a call BLOCKS while the watchdog writes the freeze's trace.
  bool WriteTrace(std::string& Why) const;
  // Whether the watchdog has reported a freeze.
  bool Frozen() const noexcept;

 private:
  struct TState;
  std::unique_ptr<TState> F;
};

}  // namespace safesync
