// window_e2e: the built deadlock-demo under a private X server, driven and watched from outside the
// way a person would, and, where needed, the way a window manager would.
//
//   window_e2e DEMO ARTIFACT_DIR layout
//       The window: its caption, its client size, both buttons where the layout puts them (read
//       from a screenshot kept as ARTIFACT_DIR/window.png), the protocols it takes part in and its
//       icon. Then a close request ends it at once.
//   window_e2e DEMO ARTIFACT_DIR safe
//       Five clicks on "TSafeSyncThread (No Deadlock)": every pair ends, the window still answers,
//       and a close request ends it at once.
//   window_e2e DEMO ARTIFACT_DIR freeze MAX_TRIES
//       One click on "TThread (Deadlocks)" in a fresh window, again in a new window until one
//       freezes (at most MAX_TRIES windows). The frozen window no longer answers, and a close
//       request leaves it running.
//   window_e2e DEMO ARTIFACT_DIR explain MAX_TRIES
//       As freeze, with the program started as `deadlock-demo --explain --trace FILE`: once a
//       window has frozen, its standard error names the held request and FILE is a Chrome trace
//       holding it.
//   window_e2e DEMO ARTIFACT_DIR killed MAX_TRIES
//       A window killed the way xkill or a window manager's force quit does (`xdotool windowkill`:
//       the server drops the program's connection) ends the program, with status 1 and one line
//       on standard error: first a responsive window, then a frozen one (fresh windows as in
//       `freeze`), whose main thread never sees the connection go.
//   window_e2e DEMO ARTIFACT_DIR tight-memory [FROM_KB TO_KB STEP_KB]
//       A safe click in fresh windows, each with its address space limited, once the window is
//       painted, to what it maps plus 0 to 128 KB in steps of 16 (or the sweep given). Each
//       click either fits (no error, every pair ends) or runs out of room, and then the error
//       goes to standard error and the error box shows (or the program says on standard error
//       that it cannot); either way the program lives on and its window answers. At least three
//       clicks of the sweep must run out of room.
//   window_e2e DEMO ARTIFACT_DIR wayland
//       No X server: the window on a headless Weston, through Qt's Wayland platform. It makes its
//       top-level surface with its caption, gives it a buffer and runs on; when the compositor
//       goes, the program ends. Needs weston instead of the X tools.
//   window_e2e DEMO ARTIFACT_DIR count-tries FREEZES MAX_TRIES
//       Not a test: how many fresh windows each of FREEZES freezes took, to choose MAX_TRIES.
//
// "Answers" is what a window manager checks: it sends _NET_WM_PING to the window and the client
// sends it back to the root window. Qt does that on its main thread, so a main thread that is stuck
// never answers. The answer is addressed to the window manager (the client holding the root's
// substructure redirect), and no window manager runs under Xvfb, so the test takes that role as far
// as needed: it maps what a client asks to map and applies the geometry it asks for. It does not
// reparent, so the window's geometry is its client area and clicks go straight to it.
//
// Exit status: 0 passed, 1 failed, 77 skipped (no Xvfb or X tools, and CI is not set).
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <QImage>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kSkipped = 77;

// The window as its layout has it: the client area and the two buttons (left, top, width, height).
constexpr const char* kCaption = "Deadlock Demo";
constexpr int kClientWidth = 643;
constexpr int kClientHeight = 341;
struct TRect {
  int Left, Top, Width, Height;
  int CentreX() const { return Left + Width / 2; }
  int CentreY() const { return Top + Height / 2; }
};
constexpr TRect kDeadlockButton{16, 24, 209, 25};
constexpr TRect kNoDeadlockButton{16, 103, 209, 25};

// Deadlines. Generous, because a sanitizer build on a busy machine is slow; none of them is a
// claim about speed, each only bounds a wait that would otherwise be endless.
constexpr auto kStartDeadline = 60s;   // a fresh window shows and answers
constexpr auto kAnswerDeadline = 20s;  // a window that is not frozen answers a ping
constexpr auto kPaintDeadline = 20s;   // the first paint lands
constexpr auto kExitDeadline = 10s;    // a close request to a responsive window ends it
constexpr auto kPairsDeadline = 120s;  // every started pair ends, in a window that does not freeze
// A window counts as frozen once a ping has gone unanswered this long while none of its threads
// came or went: a main thread that is merely busy with pairs keeps them ending.
constexpr auto kFrozenAfter = 5s;
constexpr auto kStillFrozen = 3s;  // how long a frozen window is watched after a close request

[[noreturn]] void Fail(const std::string& Message) { throw std::runtime_error(Message); }

std::string Hex(uint32_t Value) {
  char Text[16];
  std::snprintf(Text, sizeof Text, "0x%x", Value);
  return Text;
}

double Seconds(Clock::duration D) { return std::chrono::duration<double>(D).count(); }

int MillisecondsUntil(Clock::time_point Until) {
  const auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(Until - Clock::now());
  return static_cast<int>(std::clamp<long long>(Left.count(), 0, 1000));
}

bool OnPath(const std::string& Name) {
  const char* Path = std::getenv("PATH");
  std::string Dirs = Path != nullptr ? Path : "/usr/bin:/bin";
  std::size_t Start = 0;
  for (;;) {
    const std::size_t End = Dirs.find(':', Start);
    const std::string Dir = Dirs.substr(Start, End == std::string::npos ? End : End - Start);
    if (!Dir.empty() && ::access((Dir + "/" + Name).c_str(), X_OK) == 0) return true;
    if (End == std::string::npos) return false;
    Start = End + 1;
  }
}

// --- Child processes ------------------------------------------------------------------------

// A child process that dies with this one: it is killed when the object goes, and the kernel kills
// it if this process dies first (PR_SET_PDEATHSIG), so a failed or timed-out test leaves nothing
// behind.
class TProcess {
 public:
  struct TOptions {
    std::map<std::string, std::optional<std::string>> Environment;  // nullopt: remove
    int InheritFd = -1;  // one more descriptor the child keeps open
    int OutputFd = -1;   // the child's stdout and stderr, if not ours
  };

  TProcess(const std::vector<std::string>& Argv, const TOptions& Options) {
    const pid_t Parent = ::getpid();
    FPid = ::fork();
    if (FPid < 0) Fail("fork failed: " + std::string(std::strerror(errno)));
    if (FPid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != Parent) ::_exit(127);  // the parent went before the line above
      for (const auto& [Name, Value] : Options.Environment) {
        if (Value) {
          ::setenv(Name.c_str(), Value->c_str(), 1);
        } else {
          ::unsetenv(Name.c_str());
        }
      }
      if (Options.InheritFd >= 0) ::fcntl(Options.InheritFd, F_SETFD, 0);
      if (Options.OutputFd >= 0) {
        ::dup2(Options.OutputFd, STDOUT_FILENO);
        ::dup2(Options.OutputFd, STDERR_FILENO);
      }
      std::vector<char*> Args;
      for (const std::string& A : Argv) Args.push_back(const_cast<char*>(A.c_str()));
      Args.push_back(nullptr);
      ::execvp(Args[0], Args.data());
      std::fprintf(stderr, "cannot run %s: %s\n", Args[0], std::strerror(errno));
      ::_exit(127);
    }
  }
  ~TProcess() { Kill(); }
  TProcess(const TProcess&) = delete;
  TProcess& operator=(const TProcess&) = delete;

  pid_t Pid() const { return FPid; }

  bool Running() {
    if (FStatus) return false;
    int Status = 0;
    if (::waitpid(FPid, &Status, WNOHANG) == FPid) FStatus = Status;
    return !FStatus;
  }

  // BLOCKS until the child ends or the deadline passes; its wait status if it ended.
  std::optional<int> WaitForExit(Clock::duration Timeout) {
    const auto Until = Clock::now() + Timeout;
    while (Running() && Clock::now() < Until) ::usleep(2000);
    return FStatus;
  }

  // Asks the child to end, and kills it if it has not within `Grace`.
  void Stop(Clock::duration Grace) {
    if (Running()) ::kill(FPid, SIGTERM);
    WaitForExit(Grace);
    Kill();
  }

  void Kill() {
    if (!Running()) return;
    ::kill(FPid, SIGKILL);
    int Status = 0;
    ::waitpid(FPid, &Status, 0);
    FStatus = Status;
  }

  static std::string Describe(int Status) {
    if (WIFEXITED(Status)) return "exit status " + std::to_string(WEXITSTATUS(Status));
    if (WIFSIGNALED(Status)) return "signal " + std::to_string(WTERMSIG(Status));
    return "wait status " + std::to_string(Status);
  }

 private:
  pid_t FPid = -1;
  std::optional<int> FStatus;
};

// BLOCKS: runs a tool to its end (at most `Timeout`) and returns what it printed. Fails unless it
// exits with status 0.
std::string RunTool(const std::vector<std::string>& Argv, TProcess::TOptions Options = {},
                    Clock::duration Timeout = 30s) {
  int Pipe[2];
  if (::pipe2(Pipe, O_CLOEXEC) != 0) Fail("pipe2 failed");
  Options.OutputFd = Pipe[1];
  TProcess Tool(Argv, Options);
  ::close(Pipe[1]);
  std::string Output;
  const auto Until = Clock::now() + Timeout;
  for (;;) {
    pollfd Poll{Pipe[0], POLLIN, 0};
    if (Clock::now() >= Until) {
      ::close(Pipe[0]);
      Fail(Argv[0] + " did not finish in time");
    }
    if (::poll(&Poll, 1, MillisecondsUntil(Until)) <= 0) continue;
    char Buffer[4096];
    const ssize_t N = ::read(Pipe[0], Buffer, sizeof Buffer);
    if (N <= 0) break;
    Output.append(Buffer, static_cast<std::size_t>(N));
  }
  ::close(Pipe[0]);
  const auto Status = Tool.WaitForExit(Until - Clock::now());
  if (!Status) Fail(Argv[0] + " did not finish in time");
  if (!WIFEXITED(*Status) || WEXITSTATUS(*Status) != 0) {
    Fail(Argv[0] + " failed (" + TProcess::Describe(*Status) + "): " + Output);
  }
  return Output;
}

// The live threads of a process, as the kernel lists them.
int ThreadCount(pid_t Pid) {
  DIR* Dir = ::opendir(("/proc/" + std::to_string(Pid) + "/task").c_str());
  if (Dir == nullptr) return 0;
  int Count = 0;
  while (const dirent* Entry = ::readdir(Dir)) Count += Entry->d_name[0] != '.';
  ::closedir(Dir);
  return Count;
}

// What a process maps, in bytes, as the kernel counts it against an address-space limit.
long long VirtualSize(pid_t Pid) {
  std::ifstream Status("/proc/" + std::to_string(Pid) + "/status");
  std::string Key;
  long long Kb = -1;
  while (Status >> Key) {
    if (Key == "VmSize:") {
      Status >> Kb;
      break;
    }
    Status.ignore(1 << 16, '\n');
  }
  return Kb * 1024;
}

// A file that the program's standard output and error go to, read back by the test.
class TLog {
 public:
  explicit TLog(std::string Path)
      : FPath(std::move(Path)),
        FFd(::open(FPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)) {
    if (FFd < 0) Fail("cannot write " + FPath);
  }
  ~TLog() { ::close(FFd); }
  TLog(const TLog&) = delete;
  TLog& operator=(const TLog&) = delete;

  int Fd() const { return FFd; }
  const std::string& Path() const { return FPath; }
  std::string Text() const {
    std::ifstream In(FPath);
    return std::string(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
  }
  bool Has(const std::string& Text) const { return this->Text().find(Text) != std::string::npos; }

 private:
  std::string FPath;
  int FFd;
};

// --- The X server ---------------------------------------------------------------------------

// A private Xvfb on a display it picks itself (-displayfd), so parallel tests never collide.
class TXvfb {
 public:
  explicit TXvfb(const std::string& LogPath) {
    int Pipe[2];
    if (::pipe2(Pipe, O_CLOEXEC) != 0) Fail("pipe2 failed");
    const int Log = ::open(LogPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    TProcess::TOptions Options;
    Options.InheritFd = Pipe[1];
    Options.OutputFd = Log;
    FServer.emplace(std::vector<std::string>{"Xvfb", "-displayfd", std::to_string(Pipe[1]),
                                             "-screen", "0", "1024x768x24", "-nolisten", "tcp"},
                    Options);
    ::close(Pipe[1]);
    if (Log >= 0) ::close(Log);
    // Xvfb writes the display number once it accepts connections.
    std::string Number;
    const auto Until = Clock::now() + 30s;
    while (Number.find('\n') == std::string::npos) {
      if (Clock::now() >= Until || !FServer->Running()) break;
      pollfd Poll{Pipe[0], POLLIN, 0};
      if (::poll(&Poll, 1, MillisecondsUntil(Until)) <= 0) continue;
      char Buffer[32];
      const ssize_t N = ::read(Pipe[0], Buffer, sizeof Buffer);
      if (N <= 0) break;
      Number.append(Buffer, static_cast<std::size_t>(N));
    }
    ::close(Pipe[0]);
    if (Number.find('\n') == std::string::npos) Fail("Xvfb did not start; see " + LogPath);
    FDisplay = ":" + Number.substr(0, Number.find('\n'));
  }
  // Killed, it would leave its socket behind.
  ~TXvfb() { FServer->Stop(5s); }
  TXvfb(const TXvfb&) = delete;
  TXvfb& operator=(const TXvfb&) = delete;

  const std::string& Display() const { return FDisplay; }

 private:
  std::optional<TProcess> FServer;
  std::string FDisplay;
};

// The test's own connection to the server: it finds windows, reads their properties, and sends
// them the client messages a window manager sends.
class TDisplay {
 public:
  explicit TDisplay(const std::string& Name) : FName(Name) {
    int Screen = 0;
    FConnection = xcb_connect(Name.c_str(), &Screen);
    if (xcb_connection_has_error(FConnection)) Fail("cannot connect to X display " + Name);
    auto It = xcb_setup_roots_iterator(xcb_get_setup(FConnection));
    for (; Screen > 0; --Screen) xcb_screen_next(&It);
    FRoot = It.data->root;
    // The window manager's selection: ping answers come here, and so do the clients' requests to
    // map and configure their top-level windows, which ReadEvents grants.
    const uint32_t Mask = XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    if (auto* Error = xcb_request_check(
            FConnection,
            xcb_change_window_attributes_checked(FConnection, FRoot, XCB_CW_EVENT_MASK, &Mask))) {
      std::free(Error);
      Fail("another client already manages the windows on " + Name);
    }
  }
  ~TDisplay() { xcb_disconnect(FConnection); }
  TDisplay(const TDisplay&) = delete;
  TDisplay& operator=(const TDisplay&) = delete;

  const std::string& Name() const { return FName; }

  xcb_atom_t Atom(const std::string& Name) {
    if (const auto It = FAtoms.find(Name); It != FAtoms.end()) return It->second;
    auto* Reply = xcb_intern_atom_reply(
        FConnection,
        xcb_intern_atom(FConnection, 0, static_cast<uint16_t>(Name.size()), Name.c_str()), nullptr);
    if (Reply == nullptr) Fail("cannot intern atom " + Name);
    const xcb_atom_t Atom = Reply->atom;
    std::free(Reply);
    FAtoms[Name] = Atom;
    return Atom;
  }

  // The property's raw value (8- or 32-bit items), empty if the window has none.
  std::string Property(xcb_window_t Window, xcb_atom_t Name) {
    auto* Reply = xcb_get_property_reply(
        FConnection,
        xcb_get_property(FConnection, 0, Window, Name, XCB_GET_PROPERTY_TYPE_ANY, 0, 1u << 20),
        nullptr);
    if (Reply == nullptr) return {};
    std::string Value(static_cast<const char*>(xcb_get_property_value(Reply)),
                      static_cast<std::size_t>(xcb_get_property_value_length(Reply)));  // bytes
    std::free(Reply);
    return Value;
  }
  std::vector<uint32_t> Cardinals(xcb_window_t Window, xcb_atom_t Name) {
    const std::string Raw = Property(Window, Name);
    std::vector<uint32_t> Values(Raw.size() / 4);
    std::memcpy(Values.data(), Raw.data(), Values.size() * 4);
    return Values;
  }

  std::pair<int, int> Size(xcb_window_t Window) {
    auto* Reply =
        xcb_get_geometry_reply(FConnection, xcb_get_geometry(FConnection, Window), nullptr);
    if (Reply == nullptr) Fail("the window has gone");
    const std::pair<int, int> Size{Reply->width, Reply->height};
    std::free(Reply);
    return Size;
  }

  // The top-level window with this caption that the process `Pid` shows, if there is one yet.
  std::optional<xcb_window_t> FindWindow(pid_t Pid, const std::string& Caption) {
    auto* Tree = xcb_query_tree_reply(FConnection, xcb_query_tree(FConnection, FRoot), nullptr);
    if (Tree == nullptr) return std::nullopt;
    std::optional<xcb_window_t> Found;
    const xcb_window_t* Children = xcb_query_tree_children(Tree);
    for (int I = 0; I < xcb_query_tree_children_length(Tree) && !Found; ++I) {
      const xcb_window_t Window = Children[I];
      auto* Attributes = xcb_get_window_attributes_reply(
          FConnection, xcb_get_window_attributes(FConnection, Window), nullptr);
      const bool Viewable =
          Attributes != nullptr && Attributes->map_state == XCB_MAP_STATE_VIEWABLE;
      std::free(Attributes);
      if (!Viewable) continue;
      const auto Pids = Cardinals(Window, Atom("_NET_WM_PID"));
      if (Pids.size() == 1 && Pids[0] == static_cast<uint32_t>(Pid) &&
          Property(Window, Atom("_NET_WM_NAME")) == Caption) {
        Found = Window;
      }
    }
    std::free(Tree);
    return Found;
  }

  // A WM_PROTOCOLS client message, as a window manager sends it: to the client that made the
  // window (an empty event mask), with `Protocol` and `Data` in its first two words.
  void SendProtocol(xcb_window_t Window, xcb_atom_t Protocol, uint32_t Data) {
    xcb_client_message_event_t Event{};
    Event.response_type = XCB_CLIENT_MESSAGE;
    Event.format = 32;
    Event.window = Window;
    Event.type = Atom("WM_PROTOCOLS");
    Event.data.data32[0] = Protocol;
    Event.data.data32[1] = Data;
    Event.data.data32[2] = Window;
    xcb_send_event(FConnection, 0, Window, XCB_EVENT_MASK_NO_EVENT,
                   reinterpret_cast<const char*>(&Event));
    xcb_flush(FConnection);
  }

  // Sends a _NET_WM_PING and returns its token; Answered(token) tells when it came back.
  uint32_t Ping(xcb_window_t Window) {
    const uint32_t Token = ++FLastToken;  // stands where a window manager puts a timestamp
    SendProtocol(Window, Atom("_NET_WM_PING"), Token);
    return Token;
  }
  bool Answered(uint32_t Token) const { return FAnswered >= Token; }

  // BLOCKS until an event arrives or `Until`, whichever is first; reads every event there is.
  void WaitForEvents(Clock::time_point Until) {
    if (ReadEvents()) return;
    pollfd Poll{xcb_get_file_descriptor(FConnection), POLLIN, 0};
    ::poll(&Poll, 1, MillisecondsUntil(Until));
    ReadEvents();
  }

  // What the window shows now, as the server has it (no compositor: its own pixels).
  QImage Grab(xcb_window_t Window) {
    const auto [Width, Height] = Size(Window);
    auto* Reply = xcb_get_image_reply(
        FConnection,
        xcb_get_image(FConnection, XCB_IMAGE_FORMAT_Z_PIXMAP, Window, 0, 0,
                      static_cast<uint16_t>(Width), static_cast<uint16_t>(Height), ~0u),
        nullptr);
    if (Reply == nullptr) return {};
    QImage Shot;
    if (Reply->depth == 24 &&
        xcb_get_image_data_length(Reply) == static_cast<int>(Width * Height * 4)) {
      Shot =
          QImage(xcb_get_image_data(Reply), Width, Height, Width * 4, QImage::Format_RGB32).copy();
    }
    std::free(Reply);
    return Shot;
  }

  // BLOCKS until the window answers a ping, at most `Timeout`.
  bool Answers(xcb_window_t Window, Clock::duration Timeout) {
    const uint32_t Token = Ping(Window);
    const auto Until = Clock::now() + Timeout;
    while (!Answered(Token) && Clock::now() < Until) WaitForEvents(Until);
    return Answered(Token);
  }

 private:
  // Reads what has arrived without waiting; true if there was anything.
  bool ReadEvents() {
    if (xcb_connection_has_error(FConnection)) Fail("lost the connection to the X server");
    bool Any = false;
    while (xcb_generic_event_t* Event = xcb_poll_for_event(FConnection)) {
      Any = true;
      switch (Event->response_type & 0x7f) {
        case XCB_CLIENT_MESSAGE: {
          const auto* Message = reinterpret_cast<const xcb_client_message_event_t*>(Event);
          if (Message->window == FRoot && Message->format == 32 &&
              Message->data.data32[0] == Atom("_NET_WM_PING")) {
            FAnswered = std::max(FAnswered, Message->data.data32[1]);
          }
          break;
        }
        case XCB_MAP_REQUEST:
          xcb_map_window(FConnection, reinterpret_cast<xcb_map_request_event_t*>(Event)->window);
          break;
        case XCB_CONFIGURE_REQUEST:
          Configure(*reinterpret_cast<const xcb_configure_request_event_t*>(Event));
          break;
      }
      std::free(Event);
    }
    if (Any) xcb_flush(FConnection);
    return Any;
  }

  // Applies a configure request as asked: the values go in the order of their mask bits.
  void Configure(const xcb_configure_request_event_t& Request) {
    std::vector<uint32_t> Values;
    const std::pair<uint16_t, uint32_t> Fields[] = {
        {XCB_CONFIG_WINDOW_X, static_cast<uint32_t>(Request.x)},
        {XCB_CONFIG_WINDOW_Y, static_cast<uint32_t>(Request.y)},
        {XCB_CONFIG_WINDOW_WIDTH, Request.width},
        {XCB_CONFIG_WINDOW_HEIGHT, Request.height},
        {XCB_CONFIG_WINDOW_BORDER_WIDTH, Request.border_width},
        {XCB_CONFIG_WINDOW_SIBLING, Request.sibling},
        {XCB_CONFIG_WINDOW_STACK_MODE, Request.stack_mode}};
    for (const auto& [Bit, Value] : Fields) {
      if (Request.value_mask & Bit) Values.push_back(Value);
    }
    xcb_configure_window(FConnection, Request.window, Request.value_mask, Values.data());
  }

  std::string FName;
  xcb_connection_t* FConnection = nullptr;
  xcb_window_t FRoot = 0;
  std::map<std::string, xcb_atom_t> FAtoms;
  uint32_t FLastToken = 0;
  uint32_t FAnswered = 0;
};

// --- The program under test -----------------------------------------------------------------

// One fresh deadlock-demo, shown and answering. Killed when the object goes, if still running.
class TDemo {
 public:
  // With a Log, the program's output goes there; otherwise where the test's goes. With Args,
  // the program gets those arguments.
  TDemo(TDisplay& Display, const std::string& Exe, const std::string& RuntimeDir,
        const TLog* Log = nullptr, const std::vector<std::string>& Args = {})
      : FDisplay(Display), FProcess(Argv(Exe, Args), Options(Display, RuntimeDir, Log)) {
    const auto Until = Clock::now() + kStartDeadline;
    while (!(FWindow = Display.FindWindow(FProcess.Pid(), kCaption))) {
      if (!FProcess.Running()) Fail("deadlock-demo ended before it showed its window");
      if (Clock::now() >= Until) Fail("no window captioned \"Deadlock Demo\" appeared");
      Display.WaitForEvents(std::min(Until, Clock::now() + 50ms));  // a map wakes us up
    }
    if (!Display.Answers(*FWindow, kAnswerDeadline)) Fail("the new window does not answer a ping");
    FIdleThreads = ThreadCount(FProcess.Pid());
  }

  xcb_window_t Window() const { return *FWindow; }
  std::string WindowId() const { return Hex(*FWindow); }
  TProcess& Process() { return FProcess; }
  int Threads() const { return ThreadCount(FProcess.Pid()); }
  int IdleThreads() const { return FIdleThreads; }  // before any click

  // BLOCKS: a click with xdotool at the centre of the button, in window coordinates.
  void Click(const TRect& Button) {
    RunTool({"xdotool", "mousemove", "--window", WindowId(), std::to_string(Button.CentreX()),
             std::to_string(Button.CentreY()), "click", "1"});
  }

  void RequestClose() { FDisplay.SendProtocol(*FWindow, FDisplay.Atom("WM_DELETE_WINDOW"), 0); }

  // A responsive window: a close request ends the program, and cleanly.
  void ExpectCloseEndsIt() {
    RequestClose();
    const auto Status = FProcess.WaitForExit(kExitDeadline);
    if (!Status) Fail("a close request did not end deadlock-demo");
    if (!WIFEXITED(*Status) || WEXITSTATUS(*Status) != 0) {
      Fail("deadlock-demo did not end cleanly on a close request: " + TProcess::Describe(*Status));
    }
  }

 private:
  static std::vector<std::string> Argv(const std::string& Exe, std::vector<std::string> Args) {
    Args.insert(Args.begin(), Exe);
    return Args;
  }
  static TProcess::TOptions Options(const TDisplay& Display, const std::string& RuntimeDir,
                                    const TLog* Log) {
    TProcess::TOptions Options;
    if (Log != nullptr) Options.OutputFd = Log->Fd();
    // The xcb platform on our server, and nothing from the caller's desktop that would restyle
    // or rescale the window.
    Options.Environment = {{"DISPLAY", Display.Name()},
                           {"QT_QPA_PLATFORM", "xcb"},
                           {"XDG_RUNTIME_DIR", RuntimeDir},
                           {"WAYLAND_DISPLAY", std::nullopt},
                           {"QT_QPA_PLATFORMTHEME", std::nullopt},
                           {"QT_STYLE_OVERRIDE", std::nullopt},
                           {"QT_SCALE_FACTOR", std::nullopt},
                           {"QT_SCREEN_SCALE_FACTORS", std::nullopt},
                           {"QT_ENABLE_HIGHDPI_SCALING", std::nullopt},
                           {"QT_FONT_DPI", std::nullopt}};
    return Options;
  }

  TDisplay& FDisplay;
  TProcess FProcess;
  std::optional<xcb_window_t> FWindow;
  int FIdleThreads = 0;
};

struct TContext {
  std::string Exe;
  std::string Artifacts;
  std::string RuntimeDir;
  TDisplay* Display = nullptr;
};

// --- The layout, read from a screenshot -------------------------------------------------------

// What is wrong with the screenshot against the layout; empty if nothing is. The window's
// background is flat, and each button is an outline one pixel wide exactly on its rectangle (the
// corners are rounded, so they are left out), with flat background right outside it and its
// caption inside it. Nothing else is drawn.
std::string LayoutMismatch(const QImage& Shot) {
  if (Shot.isNull()) return "the screenshot cannot be read";
  if (Shot.width() != kClientWidth || Shot.height() != kClientHeight) {
    return "the screenshot is " + std::to_string(Shot.width()) + "x" +
           std::to_string(Shot.height()) + ", not the client area";
  }
  const int Background = qGray(Shot.pixel(kClientWidth - 8, kClientHeight - 8));
  auto Gray = [&](int X, int Y) { return qGray(Shot.pixel(X, Y)); };
  auto IsBackground = [&](int X, int Y) { return std::abs(Gray(X, Y) - Background) <= 4; };
  auto IsOutline = [&](int X, int Y) { return Background - Gray(X, Y) >= 40; };

  struct TButton {
    const char* Caption;
    TRect R;
  };
  for (const TButton& B : {TButton{"TThread (Deadlocks)", kDeadlockButton},
                           TButton{"TSafeSyncThread (No Deadlock)", kNoDeadlockButton}}) {
    const TRect& R = B.R;
    const int Right = R.Left + R.Width - 1, Bottom = R.Top + R.Height - 1;
    const std::string Button = std::string("button \"") + B.Caption + "\": ";
    // Where along the row (or column) through the button's middle an outline actually is, to say
    // how far off the drawn edge is.
    auto Actual = [&](bool Vertical, int Expected) {
      for (int D = 1; D <= 12; ++D) {
        for (int P : {Expected - D, Expected + D}) {
          const bool Hit = Vertical ? P >= 0 && P < kClientWidth && IsOutline(P, R.CentreY())
                                    : P >= 0 && P < kClientHeight && IsOutline(R.Left + 6, P);
          if (Hit) return " (the nearest edge is at " + std::to_string(P) + ")";
        }
      }
      return std::string(" (no edge nearby)");
    };
    for (int Y = R.Top + 3; Y <= Bottom - 3; ++Y) {
      if (!IsOutline(R.Left, Y) || !IsBackground(R.Left - 1, Y)) {
        return Button + "no left edge at x=" + std::to_string(R.Left) + Actual(true, R.Left);
      }
      if (!IsOutline(Right, Y) || !IsBackground(Right + 1, Y)) {
        return Button + "no right edge at x=" + std::to_string(Right) + Actual(true, Right);
      }
    }
    for (int X = R.Left + 3; X <= Right - 3; ++X) {
      if (!IsOutline(X, R.Top) || !IsBackground(X, R.Top - 1)) {
        return Button + "no top edge at y=" + std::to_string(R.Top) + Actual(false, R.Top);
      }
      if (!IsOutline(X, Bottom) || !IsBackground(X, Bottom + 1)) {
        return Button + "no bottom edge at y=" + std::to_string(Bottom) + Actual(false, Bottom);
      }
    }
    int Dark = 0;  // the caption
    for (int Y = R.Top + 2; Y <= Bottom - 2; ++Y) {
      for (int X = R.Left + 2; X <= Right - 2; ++X) Dark += Gray(X, Y) < 128;
    }
    if (Dark < 20) return Button + "no caption drawn";
  }
  for (int Y = 0; Y < kClientHeight; ++Y) {
    for (int X = 0; X < kClientWidth; ++X) {
      bool OnButton = false;
      for (const TRect& R : {kDeadlockButton, kNoDeadlockButton}) {
        OnButton |= X >= R.Left && X < R.Left + R.Width && Y >= R.Top && Y < R.Top + R.Height;
      }
      if (!OnButton && !IsBackground(X, Y)) {
        return "something is drawn outside the buttons at " + std::to_string(X) + "," +
               std::to_string(Y);
      }
    }
  }
  return {};
}

int Layout(TContext& Context) {
  TDisplay& X = *Context.Display;
  TDemo Demo(X, Context.Exe, Context.RuntimeDir);

  const auto [Width, Height] = X.Size(Demo.Window());
  if (Width != kClientWidth || Height != kClientHeight) {
    Fail("the client area is " + std::to_string(Width) + "x" + std::to_string(Height) +
         ", not 643x341");
  }
  // The ping that the other scenarios rely on, and the close request, are only meaningful for a
  // window that takes part in those protocols.
  const auto Protocols = X.Cardinals(Demo.Window(), X.Atom("WM_PROTOCOLS"));
  for (const char* Protocol : {"WM_DELETE_WINDOW", "_NET_WM_PING"}) {
    if (std::find(Protocols.begin(), Protocols.end(), X.Atom(Protocol)) == Protocols.end()) {
      Fail(std::string("the window's WM_PROTOCOLS lacks ") + Protocol);
    }
  }
  // The icon that a taskbar shows, at the sizes taskbars use, and not blank: xprop draws each icon
  // in characters, a transparent pixel as a space.
  TProcess::TOptions PlainText;
  PlainText.Environment = {{"LC_ALL", "C"}};
  const std::string Icon =
      RunTool({"xprop", "-display", X.Name(), "-id", Demo.WindowId(), "_NET_WM_ICON"}, PlainText);
  for (int Size : {16, 32, 48}) {
    const std::string Entry = "Icon (" + std::to_string(Size) + " x " + std::to_string(Size) + "):";
    const std::size_t At = Icon.find(Entry);
    const std::string Art =
        At == std::string::npos
            ? std::string()
            : Icon.substr(At + Entry.size(), Icon.find("Icon (", At + 1) - At - Entry.size());
    if (Art.find_first_not_of(" \t\n") == std::string::npos) {
      Fail("the window's _NET_WM_ICON has no " + std::to_string(Size) + "x" + std::to_string(Size) +
           " icon; xprop says: " + Icon.substr(0, 300));
    }
  }

  // The first paint may land after the window is mapped: take screenshots until one shows the
  // layout or the deadline passes, and keep the last one.
  const std::string Path = Context.Artifacts + "/window.png";
  std::string Mismatch;
  const auto Until = Clock::now() + kPaintDeadline;
  for (;;) {
    RunTool({"import", "-display", X.Name(), "-window", Demo.WindowId(), Path});
    Mismatch = LayoutMismatch(QImage(QString::fromStdString(Path)));
    if (Mismatch.empty() || Clock::now() >= Until) break;
    ::usleep(100000);
  }
  std::printf("screenshot: %s\n", Path.c_str());
  if (!Mismatch.empty()) Fail("the screenshot does not show the layout: " + Mismatch);

  Demo.ExpectCloseEndsIt();
  std::printf("layout, protocols and icon as expected; a close request ended the program\n");
  return 0;
}

// --- Clicks -----------------------------------------------------------------------------------

int Safe(TContext& Context) {
  TDisplay& X = *Context.Display;
  TDemo Demo(X, Context.Exe, Context.RuntimeDir);
  const int Idle = Demo.IdleThreads();

  // Watch the worker threads come and go while xdotool clicks: seeing them shows the clicks landed.
  TProcess Clicks(
      {"xdotool", "mousemove", "--window", Demo.WindowId(),
       std::to_string(kNoDeadlockButton.CentreX()), std::to_string(kNoDeadlockButton.CentreY()),
       "click", "--repeat", "5", "--delay", "150", "1"},
      {});
  int Peak = Idle;
  while (Clicks.Running()) {
    Peak = std::max(Peak, Demo.Threads());
    ::usleep(500);
  }
  if (const auto Status = Clicks.WaitForExit(0s); !Status || *Status != 0) Fail("xdotool failed");

  // Two answered pings in a row: the second comes back only after the loop has run again, by which
  // time every click that came before the first has been handled.
  for (int I = 0; I < 2; ++I) {
    const uint32_t Token = X.Ping(Demo.Window());
    const auto Until = Clock::now() + kAnswerDeadline;
    while (!X.Answered(Token) && Clock::now() < Until) {
      Peak = std::max(Peak, Demo.Threads());
      X.WaitForEvents(std::min(Until, Clock::now() + 1ms));
    }
    if (!X.Answered(Token)) Fail("the window stopped answering during the safe clicks");
  }
  const auto Until = Clock::now() + kPairsDeadline;
  int Now = Demo.Threads();
  while (Now > Idle && Clock::now() < Until) {
    Peak = std::max(Peak, Now);
    ::usleep(1000);
    Now = Demo.Threads();
  }
  if (Peak <= Idle) Fail("no worker thread was seen: the clicks did not reach the button");
  if (Now > Idle) Fail(std::to_string(Now - Idle) + " worker threads never ended");
  if (!X.Answers(Demo.Window(), kAnswerDeadline)) Fail("the window no longer answers");
  std::printf("five safe clicks: up to %d worker threads at once, all ended, the window answers\n",
              Peak - Idle);
  Demo.ExpectCloseEndsIt();
  std::printf("a close request ended the program\n");
  return 0;
}

enum class TOutcome { PairsEnded, Frozen };

// After a click on "TThread (Deadlocks)": either every pair ends and the window answers, or the
// window freezes: a ping goes unanswered for kFrozenAfter while the thread count stands still.
TOutcome Watch(TDisplay& X, TDemo& Demo, bool& ThreadsSeen) {
  const int Idle = Demo.IdleThreads();
  const auto Start = Clock::now();
  int Last = Demo.Threads();
  auto LastChange = Clock::now();
  uint32_t Token = X.Ping(Demo.Window());
  auto Sent = Clock::now();
  int Answers = 0;       // pings answered since the click
  bool Counted = false;  // the answer to `Token` is in `Answers`
  for (;;) {
    const int Now = Demo.Threads();
    if (Now != Last) {
      Last = Now;
      LastChange = Clock::now();
    }
    ThreadsSeen |= Now > Idle;
    if (X.Answered(Token)) {
      // The second answer comes from a later turn of the loop than the first, which came after the
      // click had arrived: by then the click has been handled and its pairs started. If they have
      // all gone again, none is left to freeze the window.
      if (!Counted) {
        ++Answers;
        Counted = true;
      }
      if (Answers >= 2 && Now <= Idle) return TOutcome::PairsEnded;
      if (Clock::now() - Sent >= 20ms) {  // the next ping, at a pace that leaves the demo alone
        Token = X.Ping(Demo.Window());
        Sent = Clock::now();
        Counted = false;
      }
    } else if (Clock::now() - Sent >= kFrozenAfter && Clock::now() - LastChange >= kFrozenAfter &&
               Now > Idle) {
      return TOutcome::Frozen;
    }
    if (Clock::now() - Start > kPairsDeadline) {
      Fail("after a click the pairs neither ended nor froze the window (" + std::to_string(Now) +
           " threads)");
    }
    if (!Demo.Process().Running()) Fail("deadlock-demo ended after a click");
    X.WaitForEvents(Clock::now() + 2ms);
  }
}

// BLOCKS: fresh windows, one click each, until one freezes; the number of windows it took, or
// nullopt after `MaxTries`. `Frozen` is left holding the frozen one.
std::optional<int> FreshWindowsUntilFrozen(TContext& Context, int MaxTries,
                                           std::optional<TDemo>& Frozen, int& ThreadsSeenIn,
                                           const TLog* Log = nullptr) {
  for (int Try = 1; Try <= MaxTries; ++Try) {
    Frozen.reset();
    TDemo& Demo = Frozen.emplace(*Context.Display, Context.Exe, Context.RuntimeDir, Log);
    Demo.Click(kDeadlockButton);
    bool ThreadsSeen = false;
    const TOutcome Outcome = Watch(*Context.Display, Demo, ThreadsSeen);
    ThreadsSeenIn += ThreadsSeen;
    if (Outcome == TOutcome::Frozen) return Try;
    Demo.ExpectCloseEndsIt();  // it did not freeze, so it closes as any responsive window does
  }
  Frozen.reset();
  return std::nullopt;
}

int Freeze(TContext& Context, int MaxTries) {
  TDisplay& X = *Context.Display;
  std::optional<TDemo> Demo;
  int ThreadsSeenIn = 0;
  const auto Start = Clock::now();
  const auto Tries = FreshWindowsUntilFrozen(Context, MaxTries, Demo, ThreadsSeenIn);
  if (!Tries) {
    Fail("no window froze in " + std::to_string(MaxTries) + " tries (worker threads seen in " +
         std::to_string(ThreadsSeenIn) + " of them)");
  }
  std::printf("window %d froze (%.1f s): no answer to a ping for %.0f s, %d worker threads stuck\n",
              *Tries, Seconds(Clock::now() - Start), Seconds(kFrozenAfter),
              Demo->Threads() - Demo->IdleThreads());

  // Frozen for good: a close request changes nothing, and it still does not answer.
  Demo->RequestClose();
  if (Demo->Process().WaitForExit(kStillFrozen)) {
    Fail("the frozen window ended on a close request: it was not frozen");
  }
  if (X.Answers(Demo->Window(), 1s)) Fail("the frozen window answered again");
  std::printf("a close request left it running, still not answering\n");
  return 0;
}

// --- A killed window ---------------------------------------------------------------------

constexpr const char* kConnectionGone = "deadlock-demo: the connection to the display is gone";

// BLOCKS: kills the window as xkill does and checks that the program ends, with status 1.
void ExpectWindowKillEndsIt(TDemo& Demo, const char* What) {
  RunTool({"xdotool", "windowkill", Demo.WindowId()});
  const auto Status = Demo.Process().WaitForExit(kExitDeadline);
  if (!Status) {
    Fail(std::string("the program lived on after its ") + What + " window was killed, with " +
         std::to_string(Demo.Threads()) + " threads");
  }
  if (!WIFEXITED(*Status) || WEXITSTATUS(*Status) != 1) {
    Fail(std::string("killing the ") + What + " window ended the program with " +
         TProcess::Describe(*Status) + ", not exit status 1");
  }
}

int Killed(TContext& Context, int MaxTries) {
  TDisplay& X = *Context.Display;
  {
    TDemo Demo(X, Context.Exe, Context.RuntimeDir);
    ExpectWindowKillEndsIt(Demo, "responsive");
    std::printf("a responsive window, killed: the program ended with status 1\n");
  }
  const TLog Log(Context.Artifacts + "/killed-frozen.log");
  std::optional<TDemo> Demo;
  int ThreadsSeenIn = 0;
  const auto Tries = FreshWindowsUntilFrozen(Context, MaxTries, Demo, ThreadsSeenIn, &Log);
  if (!Tries) Fail("no window froze in " + std::to_string(MaxTries) + " tries");
  const auto Start = Clock::now();
  ExpectWindowKillEndsIt(*Demo, "frozen");
  const std::string Output = Log.Text();
  if (Output.find(kConnectionGone) == std::string::npos) {
    Fail("the frozen program ended without saying why; it wrote: " + Output);
  }
  std::printf("window %d froze; killed, the program ended %.2f s later with status 1: %s\n", *Tries,
              Seconds(Clock::now() - Start), kConnectionGone);
  return 0;
}

// --- Out of address space -------------------------------------------------------------------

constexpr const char* kErrorLine = "deadlock-demo: ";  // then the error's message
constexpr const char* kBoxCaption = "deadlock-demo";   // the application's name
constexpr const char* kNoBox = "deadlock-demo: cannot show the error box: ";

enum class TTightOutcome { BoxShown, NoBoxSaidWhy, ClickFitted };

// The click ran out of room and the box shows (or the program says why it cannot): the error
// must be on standard error ahead of anything about the box, and the program and its window stay.
TTightOutcome ExpectErrorHandled(TDisplay& X, TDemo& Demo, const TLog& Log, bool Box,
                                 const std::string& Where) {
  // Most often a thread's stack does not fit; sometimes a thread object does not (std::bad_alloc).
  const std::string Output = "\n" + Log.Text();
  const std::size_t First = Output.find(std::string("\n") + kErrorLine);
  if (First == std::string::npos || Output.compare(First + 1, std::strlen(kNoBox), kNoBox) == 0) {
    Fail("the error is not on standard error" + Where + ": " + Output);
  }
  if (!X.Answers(Demo.Window(), kAnswerDeadline)) Fail("the window no longer answers" + Where);
  if (!Demo.Process().Running()) Fail("the program ended after its error" + Where);
  return Box ? TTightOutcome::BoxShown : TTightOutcome::NoBoxSaidWhy;
}

// A fresh window, painted, whose address space is then limited to what it maps plus `SpareKb`,
// clicked once on the safe button. Either the click fits (no error, every pair ends) or it runs
// out of room and the error must go out; either way the program lives on and its window answers.
TTightOutcome ClickWithTightMemory(TContext& Context, long long SpareKb) {
  TDisplay& X = *Context.Display;
  const TLog Log(Context.Artifacts + "/tight-memory.log");
  TDemo Demo(X, Context.Exe, Context.RuntimeDir, &Log);
  const pid_t Pid = Demo.Process().Pid();
  const std::string Where = " (" + std::to_string(SpareKb) + " KB spare)";
  auto ExpectRunning = [&] {
    if (Demo.Process().Running()) return;
    Fail("the program ended" + Where + ": " + TProcess::Describe(*Demo.Process().WaitForExit(0s)) +
         "; it wrote: " + Log.Text());
  };
  // The window answers before its first paint, which loads fonts and grows the heap: limited
  // before that, the program dies in Qt's start-up, with no click made. Then the button is
  // pressed and let go outside it, which is no click: Qt paints it hovered, pressed and let go,
  // and keeps what that needs (its glyph cache), so that painting the click later takes no new
  // room; with none at all it died in QRasterPaintEngine painting the released button.
  RunTool({"xdotool", "mousemove", "--window", Demo.WindowId(),
           std::to_string(kNoDeadlockButton.CentreX()), std::to_string(kNoDeadlockButton.CentreY()),
           "mousedown", "1", "mousemove", "--window", Demo.WindowId(),
           std::to_string(kClientWidth - 20), std::to_string(kClientHeight - 20), "mouseup", "1"});
  for (int I = 0; I < 2; ++I) {  // the second answer: the press and the release were handled
    if (!X.Answers(Demo.Window(), kAnswerDeadline)) Fail("the window does not answer" + Where);
  }
  const auto PaintUntil = Clock::now() + kPaintDeadline;
  for (std::string Mismatch; !(Mismatch = LayoutMismatch(X.Grab(Demo.Window()))).empty();) {
    if (Clock::now() >= PaintUntil) Fail("the window never showed its layout: " + Mismatch);
    X.WaitForEvents(Clock::now() + 10ms);
  }
  const rlimit Limit{static_cast<rlim_t>(VirtualSize(Pid) + SpareKb * 1024), RLIM_INFINITY};
  if (::prlimit(Pid, RLIMIT_AS, &Limit, nullptr) != 0) {
    Fail("cannot limit the program's address space: " + std::string(std::strerror(errno)));
  }
  try {
    Demo.Click(kNoDeadlockButton);
  } catch (const std::exception&) {
    ExpectRunning();  // a click that fails on a window that is gone says too little
    throw;
  }
  // Pings one after another from the click on: the second answer comes from a later turn of the
  // loop than the first, so by then the click has been handled and any error it met is written.
  int Answers = 0;
  uint32_t Token = X.Ping(Demo.Window());
  auto Sent = Clock::now();
  const auto Until = Clock::now() + kPairsDeadline;
  for (;;) {
    ExpectRunning();
    if (X.Answered(Token)) {
      ++Answers;
      Token = X.Ping(Demo.Window());
      Sent = Clock::now();
    } else if (Clock::now() - Sent > kAnswerDeadline) {
      Fail("the window stopped answering" + Where + "; it wrote: " + Log.Text());
    }
    const bool Box = X.FindWindow(Pid, kBoxCaption).has_value();
    if (Box || Log.Has(kNoBox)) return ExpectErrorHandled(X, Demo, Log, Box, Where);
    if (Answers >= 2 && Demo.Threads() == Demo.IdleThreads() && !Log.Has(kErrorLine)) {
      return TTightOutcome::ClickFitted;
    }
    if (Clock::now() >= Until) {
      Fail("after the click" + Where + " no error box, no word why, and " +
           std::to_string(Demo.Threads() - Demo.IdleThreads()) +
           " worker threads left; it wrote: " + Log.Text());
    }
    X.WaitForEvents(Clock::now() + 20ms);
  }
}

// The spare address space, in KB, from `From` to `To` in steps of `Step`. By default it starts
// with nothing spare at all (once the button was pressed and let go, painting the click needs no
// new room) and stays below two of the demo's thread stacks (64 KiB each), so the click runs out
// of room before any worker runs and the error box is built with the address space as good as
// gone: without the room the program keeps for its box, Qt died building it (SIGSEGV) at every
// step from 0 to 320 KB. Higher up, workers run while the room is gone: another matter.
struct TSweep {
  long long From = 0, To = 128, Step = 16;
};
constexpr int kMinErrors = 3;  // a sweep that never runs out of room tests nothing

int TightMemory(TContext& Context, const TSweep& Sweep) {
  {
    TDemo Probe(*Context.Display, Context.Exe, Context.RuntimeDir);
    const long long Mapped = VirtualSize(Probe.Process().Pid());
    if (Mapped > (64ll << 30)) {
      std::printf(
          "SKIPPED: the program maps %lld GB (a sanitizer's shadow memory): no "
          "address-space limit can leave it a few MB\n",
          Mapped >> 30);
      return kSkipped;
    }
    Probe.ExpectCloseEndsIt();
  }
  const char* Said[] = {"the error on standard error, the box shown, the window answers",
                        "the error on standard error, no box (it says why), the window answers",
                        "the click fitted: no error, every pair ended, the window answers"};
  int Errors = 0, Fitted = 0;
  for (long long SpareKb = Sweep.From; SpareKb <= Sweep.To; SpareKb += Sweep.Step) {
    const TTightOutcome Outcome = ClickWithTightMemory(Context, SpareKb);
    (Outcome == TTightOutcome::ClickFitted ? Fitted : Errors) += 1;
    std::printf("%5lld KB spare: %s\n", SpareKb, Said[static_cast<int>(Outcome)]);
    std::fflush(stdout);
  }
  if (Errors < kMinErrors) {
    Fail("the sweep never ran out of room: " + std::to_string(Errors) + " errors, " +
         std::to_string(Fitted) + " clicks that fitted; it needs less spare address space");
  }
  std::printf("%d clicks ran out of room, %d fitted\n", Errors, Fitted);
  return 0;
}

// --- Wayland --------------------------------------------------------------------------------

// BLOCKS until `Path` exists or the deadline passes.
bool AppearsBy(const std::string& Path, Clock::time_point Until) {
  while (::access(Path.c_str(), F_OK) != 0) {
    if (Clock::now() >= Until) return false;
    ::usleep(20000);
  }
  return true;
}

int Wayland(const std::string& Exe, const std::string& Artifacts, const std::string& RuntimeDir) {
  // A compositor of our own on a socket of our own, in the private runtime directory.
  const std::string Socket = "window-e2e-" + std::to_string(::getpid());
  const TLog CompositorLog(Artifacts + "/weston.log");
  TProcess::TOptions Options;
  Options.OutputFd = CompositorLog.Fd();
  Options.Environment = {{"XDG_RUNTIME_DIR", RuntimeDir},
                         {"DISPLAY", std::nullopt},
                         {"WAYLAND_DISPLAY", std::nullopt}};
  TProcess Compositor(
      {"weston", "--backend=headless-backend.so", "--socket=" + Socket, "--idle-time=0"}, Options);
  if (!AppearsBy(RuntimeDir + "/" + Socket, Clock::now() + kStartDeadline)) {
    Fail("weston did not start; see " + CompositorLog.Path());
  }

  // The client side of the protocol, as the Wayland library logs it, shows what the window did.
  const TLog Log(Artifacts + "/wayland.log");
  Options.OutputFd = Log.Fd();
  Options.Environment = {
      {"XDG_RUNTIME_DIR", RuntimeDir},     {"WAYLAND_DISPLAY", Socket},
      {"QT_QPA_PLATFORM", "wayland"},      {"WAYLAND_DEBUG", "client"},
      {"DISPLAY", std::nullopt},           {"QT_QPA_PLATFORMTHEME", std::nullopt},
      {"QT_STYLE_OVERRIDE", std::nullopt}, {"QT_SCALE_FACTOR", std::nullopt}};
  TProcess Demo({Exe}, Options);
  const std::string Title = std::string(".set_title(\"") + kCaption + "\")";
  const auto Until = Clock::now() + kStartDeadline;
  while (!(Log.Has(Title) && Log.Has(".attach("))) {
    if (!Demo.Running()) {
      Fail("deadlock-demo ended on Wayland: " + TProcess::Describe(*Demo.WaitForExit(0s)) +
           "; see " + Log.Path());
    }
    if (Clock::now() >= Until) Fail("no top-level surface with a buffer; see " + Log.Path());
    ::usleep(20000);
  }
  if (Demo.WaitForExit(1s)) Fail("deadlock-demo ended after it showed its window on Wayland");
  std::printf("on Wayland: a top-level surface captioned \"%s\" with a buffer, still running\n",
              kCaption);

  Compositor.Stop(5s);
  if (!Demo.WaitForExit(kExitDeadline)) Fail("deadlock-demo lived on after the compositor went");
  std::printf("the compositor went, and so did the program\n");
  return 0;
}

int CountTries(TContext& Context, int Freezes, int MaxTries) {
  std::vector<int> Counts;
  for (int I = 0; I < Freezes; ++I) {
    std::optional<TDemo> Demo;
    int ThreadsSeenIn = 0;
    const auto Tries = FreshWindowsUntilFrozen(Context, MaxTries, Demo, ThreadsSeenIn);
    Counts.push_back(Tries.value_or(MaxTries + 1));
    std::printf("freeze %d: %s\n", I + 1,
                Tries ? ("window " + std::to_string(*Tries)).c_str() : "none within the bound");
    std::fflush(stdout);
  }
  std::sort(Counts.begin(), Counts.end());
  double Sum = 0;
  for (int C : Counts) Sum += C;
  std::printf("windows per freeze: min %d, median %d, max %d, mean %.2f (%d freezes)\n",
              Counts.front(), Counts[Counts.size() / 2], Counts.back(), Sum / Freezes, Freezes);
  return 0;
}

// --- A frozen window that explains itself -----------------------------------------------------

std::string ReadFile(const std::string& Path) {
  std::ifstream In(Path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
}

// What is wrong with the trace a frozen `deadlock-demo --trace` left; empty if nothing is.
std::string TraceMismatch(const std::string& Path) {
  const nlohmann::json Trace = nlohmann::json::parse(ReadFile(Path), nullptr, false);
  if (!Trace.is_object() || !Trace.contains("traceEvents")) return "it is not a Chrome trace";
  bool Held = false, Diagnosis = false, Main = false;
  for (const nlohmann::json& E : Trace["traceEvents"]) {
    const nlohmann::json Args = E.value("args", nlohmann::json::object());
    Held |= Args.value("held", false) && Args.value("awaited_by_stuck_wait", false);
    Diagnosis |= E.value("name", "") == "FROZEN" && E.value("s", "") == "g";
    Main |= E.value("name", "") == "thread_name" && Args.value("name", "") == "main";
  }
  if (!Main) return "no track named main";
  if (!Held) return "no held request marked as the one the stuck WaitFor needs";
  if (!Diagnosis) return "no diagnosis instant";
  return {};
}

// Fresh windows started with --explain and --trace, one plain click each, until one freezes;
// then its standard error must name the held request, and its trace file must hold it.
int Explain(TContext& Context, int MaxTries) {
  for (const char* Wrong : {"--bogus", "--trace"}) {
    TProcess Demo({Context.Exe, Wrong}, {});
    const auto Status = Demo.WaitForExit(kExitDeadline);
    if (!Status || !WIFEXITED(*Status) || WEXITSTATUS(*Status) != 2) {
      Fail(std::string("deadlock-demo ") + Wrong + " did not exit with status 2");
    }
  }
  const std::string Trace = Context.Artifacts + "/explain-trace.json";
  for (int Try = 1; Try <= MaxTries; ++Try) {
    ::unlink(Trace.c_str());
    const TLog Errors(Context.Artifacts + "/explain-stderr.txt");
    std::optional<TDemo> Demo;
    Demo.emplace(*Context.Display, Context.Exe, Context.RuntimeDir, &Errors,
                 std::vector<std::string>{"--explain", "--trace", Trace});
    Demo->Click(kDeadlockButton);
    bool ThreadsSeen = false;
    if (Watch(*Context.Display, *Demo, ThreadsSeen) != TOutcome::Frozen) {
      Demo->ExpectCloseEndsIt();
      continue;
    }
    // The watchdog gives its verdict after 3 s away from the loop; leave it time on a slow build.
    std::string Said;
    const auto Until = Clock::now() + kAnswerDeadline;
    while ((Said = Errors.Text()).find("Why it cannot end") == std::string::npos &&
           Clock::now() < Until) {
      ::usleep(50000);
    }
    if (Said.find("FROZEN") == std::string::npos) {
      Fail("the frozen window wrote no diagnosis; its output: " + Said.substr(0, 500));
    }
    if (Said.find("that thread's own request is held at position") == std::string::npos ||
        Said.find("WaitFor(plain click 1 pair ") == std::string::npos) {
      Fail("the diagnosis names no held request: " + Said.substr(0, 800));
    }
    const auto TraceUntil = Clock::now() + kAnswerDeadline;
    std::string Mismatch = TraceMismatch(Trace);
    while (!Mismatch.empty() && Clock::now() < TraceUntil) {
      ::usleep(50000);  // written right after the diagnosis, from the same thread
      Mismatch = TraceMismatch(Trace);
    }
    if (!Mismatch.empty()) Fail("the trace file " + Trace + " is wrong: " + Mismatch);
    std::printf("window %d froze and explained itself:\n%s", Try, Said.c_str());
    std::printf("trace with the held request: %s\n", Trace.c_str());
    return 0;
  }
  Fail("no window froze in " + std::to_string(MaxTries) + " tries");
}

int Usage() {
  std::fprintf(stderr,
               "usage: window_e2e DEMO ARTIFACT_DIR layout|safe|freeze MAX_TRIES|"
               "explain MAX_TRIES|killed MAX_TRIES|tight-memory [FROM_KB TO_KB STEP_KB]|wayland|"
               "count-tries FREEZES MAX_TRIES\n");
  return 2;
}

}  // namespace

int main(int Argc, char** Argv) {
  if (Argc < 4) return Usage();
  const std::string Scenario = Argv[3];
  auto Number = [&](int Index) { return Index < Argc ? std::atoi(Argv[Index]) : 0; };

  // Without a display there is nothing to see: never a silent pass. In CI a missing tool is an
  // error in the machine's set-up; elsewhere the test is skipped with the reason.
  const bool OnWayland = Scenario == "wayland";
  const std::vector<const char*> Tools =
      OnWayland ? std::vector<const char*>{"weston"}
                : std::vector<const char*>{"Xvfb", "xdotool", "xprop", "import"};
  for (const char* Tool : Tools) {
    if (OnPath(Tool)) continue;
    if (const char* Ci = std::getenv("CI"); Ci != nullptr && *Ci != '\0') {
      std::fprintf(stderr, "FAIL: %s is not installed (scripts/install-deps.sh installs it)\n",
                   Tool);
      return 1;
    }
    std::printf("SKIPPED: %s is not installed (scripts/install-deps.sh installs it)\n", Tool);
    return kSkipped;
  }

  try {
    TContext Context{Argv[1], Argv[2], {}, nullptr};
    if (::access(Context.Exe.c_str(), X_OK) != 0) Fail("no program at " + Context.Exe);
    ::mkdir(Context.Artifacts.c_str(), 0755);
    char RuntimeDir[] = "/tmp/window_e2e.XXXXXX";  // Qt wants a private runtime directory
    if (::mkdtemp(RuntimeDir) == nullptr) Fail("mkdtemp failed");
    Context.RuntimeDir = RuntimeDir;
    struct TRemove {
      std::string Dir;
      ~TRemove() { ::rmdir(Dir.c_str()); }
    } RemoveRuntimeDir{RuntimeDir};
    if (OnWayland) return Wayland(Context.Exe, Context.Artifacts, Context.RuntimeDir);

    TXvfb Server(Context.Artifacts + "/xvfb-" + Scenario + ".log");
    ::setenv("DISPLAY", Server.Display().c_str(), 1);  // for every tool from here on
    TDisplay Display(Server.Display());
    Context.Display = &Display;
    if (Scenario == "layout") return Layout(Context);
    if (Scenario == "safe") return Safe(Context);
    if (Scenario == "freeze" && Number(4) > 0) return Freeze(Context, Number(4));
    if (Scenario == "explain" && Number(4) > 0) return Explain(Context, Number(4));
    if (Scenario == "killed" && Number(4) > 0) return Killed(Context, Number(4));
    if (Scenario == "tight-memory" && (Argc == 4 || Number(6) > 0)) {
      return TightMemory(Context, Argc == 4 ? TSweep{} : TSweep{Number(4), Number(5), Number(6)});
    }
    if (Scenario == "count-tries" && Number(4) > 0 && Number(5) > 0) {
      return CountTries(Context, Number(4), Number(5));
    }
    return Usage();
  } catch (const std::exception& Error) {
    std::fflush(stdout);
    std::fprintf(stderr, "FAIL: %s\n", Error.what());
    return 1;
  }
}
