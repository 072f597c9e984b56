// TWindowManager: the test's own connection to the X server, in the role of a window manager as
// far as a test needs one, and of the person at the keyboard.
//
// No window manager runs under Xvfb, so this connection takes that role: it holds the root's
// substructure redirect, maps what a client asks to map and applies the geometry it asks for
// (while the test reads events: WaitForEvents, Answers), and receives the clients' answers to
// _NET_WM_PING, which a client addresses to the window manager. It does not reparent, so a
// window's geometry is its client area. It also gives keyboard focus, clicks and types, through
// the XTest extension, as a real pointer and keyboard would, and kills a client's connection as
// xkill does.
//
// "Answers" is what a window manager checks: a _NET_WM_PING sent to the window comes back to the
// root window. Qt answers on its main thread, so a main thread that is stuck never answers.
//
// Use from one thread. Every call that finds the connection broken, or the server without XTEST,
// fails (throws std::runtime_error).
#pragma once

#include <xcb/xcb.h>

#include <QImage>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Processes.h"

namespace e2e {

class TWindowManager {
 public:
  explicit TWindowManager(const std::string& DisplayName);  // fails if another manager runs
  ~TWindowManager();
  TWindowManager(const TWindowManager&) = delete;
  TWindowManager& operator=(const TWindowManager&) = delete;

  const std::string& Name() const { return FName; }  // the display, ":N"

  xcb_atom_t Atom(const std::string& Name);
  // The property's raw value (8- or 32-bit items), empty if the window has none.
  std::string Property(xcb_window_t Window, xcb_atom_t Name);
  std::vector<uint32_t> Cardinals(xcb_window_t Window, xcb_atom_t Name);
  std::pair<int, int> Size(xcb_window_t Window);  // fails if the window has gone

  // The viewable top-level window with this caption that the process `Pid` shows (by its
  // _NET_WM_PID), if any yet; with Pid 0, or no Pid, whichever process shows it.
  std::optional<xcb_window_t> FindWindow(pid_t Pid, const std::string& Caption);
  std::optional<xcb_window_t> FindWindow(const std::string& Caption) {
    return FindWindow(0, Caption);
  }
  // BLOCKS, handling events, until FindWindow(Caption) finds one or `Within` has passed.
  std::optional<xcb_window_t> AwaitWindow(const std::string& Caption, Clock::duration Within);
  // BLOCKS, handling events, until no window with this caption is viewable; false if one still
  // is after `Within`.
  bool AwaitGone(const std::string& Caption, Clock::duration Within);

  // A WM_PROTOCOLS client message, as a window manager sends it: to the client that made the
  // window, with `Protocol` and `Data` in its first two words.
  void SendProtocol(xcb_window_t Window, xcb_atom_t Protocol, uint32_t Data);
  void RequestClose(xcb_window_t Window);  // WM_DELETE_WINDOW

  // Sends a _NET_WM_PING and returns its token; Answered(token) tells when it came back.
  uint32_t Ping(xcb_window_t Window);
  bool Answered(uint32_t Token) const { return FAnswered >= Token; }
  // BLOCKS until the window answers a ping, at most `Timeout`.
  bool Answers(xcb_window_t Window, Clock::duration Timeout);
  // BLOCKS until an event arrives or `Until`, whichever is first; handles every event there is.
  void WaitForEvents(Clock::time_point Until);

  // What the window shows now, as the server has it (no compositor: its own pixels); a null
  // image if it cannot be read.
  QImage Grab(xcb_window_t Window);

  // The pointer, through XTest, at a point given in the window's coordinates. Each BLOCKS until
  // the server has taken the input.
  void MovePointer(xcb_window_t Window, int X, int Y);
  void PressButton(int Button = 1);
  void ReleaseButton(int Button = 1);
  void Click(xcb_window_t Window, int X, int Y);  // move there, press and release button 1

  // Keyboard focus to the window, as a window manager gives it. BLOCKS until the server has
  // done it.
  void Focus(xcb_window_t Window);
  // Presses the keys in order and releases them in reverse, through XTest, to the focused
  // window: {kAltL, 'e'} is Alt+E. Each keysym's key is the first whose keysyms hold it, pressed
  // as it is (no Shift added). Fails if no key holds one of the keysyms.
  // BLOCKS until the server has taken the input.
  void PressChord(const std::vector<xcb_keysym_t>& Keysyms);
  static constexpr xcb_keysym_t kAltL = 0xffe9;  // Latin letters and digits are their ASCII codes

  // Closes the connection of the client that made the window, as xkill does (XKillClient).
  // BLOCKS until the server has done it.
  void KillClient(xcb_window_t Window);

 private:
  bool ReadEvents();  // handles what has arrived without waiting; true if there was anything
  void Configure(const xcb_configure_request_event_t& Request);
  void FakeInput(uint8_t Type, uint8_t Detail, int16_t RootX, int16_t RootY);
  xcb_keycode_t KeyCode(xcb_keysym_t Keysym);  // fails if no key makes it

  std::string FName;
  xcb_connection_t* FConnection = nullptr;
  xcb_window_t FRoot = 0;
  std::map<std::string, xcb_atom_t> FAtoms;
  uint32_t FLastToken = 0;
  uint32_t FAnswered = 0;
};

}  // namespace e2e
