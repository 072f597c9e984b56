/*
 * Acts as a minimal window manager and input source for one X display, over a single xcb
 * connection that the constructor opens and the destructor closes. No background thread handles
 * events: ReadEvents takes them in when WaitForEvents runs it, so a client's window gets mapped,
 * or a ping answer noticed, while a caller waits. Pings carry rising tokens out, and the answers
 * bring them back to the root window. Input goes through XTEST in root coordinates, each step
 * confirmed by the server before the next.
 */
#include "WindowManager.h"

#include <poll.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace e2e {

TWindowManager::TWindowManager(const std::string& DisplayName) : FName(DisplayName) {
  int Screen = 0;
  FConnection = xcb_connect(FName.c_str(), &Screen);
  if (xcb_connection_has_error(FConnection)) Fail("cannot connect to X display " + FName);
  auto It = xcb_setup_roots_iterator(xcb_get_setup(FConnection));
  // xcb_connect stored the display name's screen number in Screen; roots form a list, so screen 1
  // is one step along.
  for (; Screen > 0; --Screen) xcb_screen_next(&It);
  FRoot = It.data->root;
  // The window manager's selection: ping answers come here, and so do the clients' requests to
  // map and configure their top-level windows, which ReadEvents grants.
  const uint32_t Mask = XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
  // The server lets one client at a time redirect a root window's children. The checked request
  // brings a refusal back here instead of as a later event. Fail throws out of the constructor, so
  // the destructor will not run and the connection is closed by hand first.
  if (auto* Error = xcb_request_check(
          FConnection,
          xcb_change_window_attributes_checked(FConnection, FRoot, XCB_CW_EVENT_MASK, &Mask))) {
    std::free(Error);
    xcb_disconnect(FConnection);
    Fail("another client already manages the windows on " + FName);
  }
  // xcb caches this reply for the connection and keeps ownership, so it is not freed.
  const xcb_query_extension_reply_t* Test = xcb_get_extension_data(FConnection, &xcb_test_id);
  if (Test == nullptr || !Test->present) {
    xcb_disconnect(FConnection);
    Fail("the X server on " + FName + " has no XTEST extension: the test cannot click");
  }
}

TWindowManager::~TWindowManager() { xcb_disconnect(FConnection); }

// Asks the server once per name and then answers from FAtoms, which keeps the lookups inside the
// window search and the event loop from costing a round trip each. An atom that does not exist yet
// is created.
xcb_atom_t TWindowManager::Atom(const std::string& Name) {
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

// Returns the raw bytes whatever the property's type, and an empty string both when the property
// is missing and when the window has gone. The length limit counts 4-byte units, so 1 << 20 allows
// 4 MiB.
std::string TWindowManager::Property(xcb_window_t Window, xcb_atom_t Name) {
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

std::vector<uint32_t> TWindowManager::Cardinals(xcb_window_t Window, xcb_atom_t Name) {
  const std::string Raw = Property(Window, Name);
  std::vector<uint32_t> Values(Raw.size() / 4);
  // A window that has no such property yet gives none: memcpy must not be handed a null pointer.
  if (!Values.empty()) std::memcpy(Values.data(), Raw.data(), Values.size() * 4);
  return Values;
}

std::pair<int, int> TWindowManager::Size(xcb_window_t Window) {
  auto* Reply = xcb_get_geometry_reply(FConnection, xcb_get_geometry(FConnection, Window), nullptr);
  if (Reply == nullptr) Fail("the window has gone");
  const std::pair<int, int> Size{Reply->width, Reply->height};
  std::free(Reply);
  return Size;
}

std::optional<xcb_window_t> TWindowManager::AwaitWindow(const std::string& Caption,
                                                        Clock::duration Within) {
  const auto Until = Clock::now() + Within;
  for (;;) {
    if (auto Found = FindWindow(Caption)) return Found;
    if (Clock::now() >= Until) return std::nullopt;
    // Waiting is also what grants the window's map request. The 50 ms slice covers changes that
    // send no event here, such as a caption set after the map.
    WaitForEvents(std::min(Until, Clock::now() + std::chrono::milliseconds(50)));  // maps wake
  }
}

bool TWindowManager::AwaitGone(const std::string& Caption, Clock::duration Within) {
  const auto Until = Clock::now() + Within;
  while (FindWindow(Caption)) {
    if (Clock::now() >= Until) return false;
    WaitForEvents(std::min(Until, Clock::now() + std::chrono::milliseconds(50)));
  }
  return true;
}

// Searches the root's direct children, which suffices because nothing here reparents windows into
// frames. Pid 0 accepts any process; otherwise the window must carry exactly one matching
// _NET_WM_PID. With several matches, the lowest in the stacking order wins, as the server lists
// children bottom to top.
std::optional<xcb_window_t> TWindowManager::FindWindow(pid_t Pid, const std::string& Caption) {
  auto* Tree = xcb_query_tree_reply(FConnection, xcb_query_tree(FConnection, FRoot), nullptr);
  if (Tree == nullptr) return std::nullopt;
  std::optional<xcb_window_t> Found;
  const xcb_window_t* Children = xcb_query_tree_children(Tree);
  for (int I = 0; I < xcb_query_tree_children_length(Tree) && !Found; ++I) {
    const xcb_window_t Window = Children[I];
    auto* Attributes = xcb_get_window_attributes_reply(
        FConnection, xcb_get_window_attributes(FConnection, Window), nullptr);
    // A window can vanish between the tree query and this one; its null reply counts as not
    // viewable, and free accepts null.
    const bool Viewable = Attributes != nullptr && Attributes->map_state == XCB_MAP_STATE_VIEWABLE;
    std::free(Attributes);
    if (!Viewable) continue;
    const auto Pids = Cardinals(Window, Atom("_NET_WM_PID"));
    const bool Shown = Pid == 0 || (Pids.size() == 1 && Pids[0] == static_cast<uint32_t>(Pid));
    if (Shown && Property(Window, Atom("_NET_WM_NAME")) == Caption) {
      Found = Window;
    }
  }
  std::free(Tree);
  return Found;
}

void TWindowManager::SendProtocol(xcb_window_t Window, xcb_atom_t Protocol, uint32_t Data) {
  xcb_client_message_event_t Event{};
  Event.response_type = XCB_CLIENT_MESSAGE;
  Event.format = 32;
  Event.window = Window;
  Event.type = Atom("WM_PROTOCOLS");
  Event.data.data32[0] = Protocol;
  Event.data.data32[1] = Data;
  Event.data.data32[2] = Window;
  // An empty event mask: the event goes to the client that made the window.
  xcb_send_event(FConnection, 0, Window, XCB_EVENT_MASK_NO_EVENT,
                 reinterpret_cast<const char*>(&Event));
  // xcb only buffers requests; without the flush a caller could wait for the answer to a message
  // still unsent.
  xcb_flush(FConnection);
}

void TWindowManager::RequestClose(xcb_window_t Window) {
  SendProtocol(Window, Atom("WM_DELETE_WINDOW"), 0);
}

uint32_t TWindowManager::Ping(xcb_window_t Window) {
  const uint32_t Token = ++FLastToken;  // stands where a window manager puts a timestamp
  SendProtocol(Window, Atom("_NET_WM_PING"), Token);
  return Token;
}

// False means only that no answer came within Timeout. The token is checked again after the loop,
// so an answer read during the last wait still counts.
bool TWindowManager::Answers(xcb_window_t Window, Clock::duration Timeout) {
  const uint32_t Token = Ping(Window);
  const auto Until = Clock::now() + Timeout;
  while (!Answered(Token) && Clock::now() < Until) WaitForEvents(Until);
  return Answered(Token);
}

void TWindowManager::WaitForEvents(Clock::time_point Until) {
  // Events may already sit in xcb's own queue, read from the socket along with some reply. Polling
  // first would then sleep although there is work. One wake-up or timeout ends the wait, so
  // callers loop on their own condition.
  if (ReadEvents()) return;
  pollfd Poll{xcb_get_file_descriptor(FConnection), POLLIN, 0};
  ::poll(&Poll, 1, MillisecondsUntil(Until));
  ReadEvents();
}

// Gives a null image if the server refuses the picture or its format is not the expected one;
// throws if the window has gone.
QImage TWindowManager::Grab(xcb_window_t Window) {
  const auto [Width, Height] = Size(Window);
  auto* Reply = xcb_get_image_reply(
      FConnection,
      xcb_get_image(FConnection, XCB_IMAGE_FORMAT_Z_PIXMAP, Window, 0, 0,
                    static_cast<uint16_t>(Width), static_cast<uint16_t>(Height), ~0u),
      nullptr);
  if (Reply == nullptr) return {};
  QImage Shot;
  // Accepts only 4 bytes per pixel without row padding: 643 x 341 must come as 877052 bytes.
  if (Reply->depth == 24 &&
      xcb_get_image_data_length(Reply) == static_cast<int>(Width * Height * 4)) {
    // The QImage merely wraps the reply's memory, so copy() must take the pixels before the reply
    // is freed.
    Shot = QImage(xcb_get_image_data(Reply), Width, Height, Width * 4, QImage::Format_RGB32).copy();
  }
  std::free(Reply);
  return Shot;
}

void TWindowManager::FakeInput(uint8_t Type, uint8_t Detail, int16_t RootX, int16_t RootY) {
  // Checked: the reply comes after the server has taken the input, as with XSync.
  if (auto* Error = xcb_request_check(
          FConnection, xcb_test_fake_input_checked(FConnection, Type, Detail, XCB_CURRENT_TIME,
                                                   FRoot, RootX, RootY, XCB_NONE))) {
    const int Code = Error->error_code;
    std::free(Error);
    Fail("the X server refused an XTEST input (error " + std::to_string(Code) + ")");
  }
}

// XTEST wants root coordinates: with the window's origin at (100, 50), the point (120, 36) becomes
// (220, 86).
void TWindowManager::MovePointer(xcb_window_t Window, int X, int Y) {
  auto* Reply = xcb_translate_coordinates_reply(
      FConnection,
      xcb_translate_coordinates(FConnection, Window, FRoot, static_cast<int16_t>(X),
                                static_cast<int16_t>(Y)),
      nullptr);
  if (Reply == nullptr) Fail("the window has gone");
  const int16_t RootX = Reply->dst_x, RootY = Reply->dst_y;
  std::free(Reply);
  FakeInput(XCB_MOTION_NOTIFY, 0 /* absolute */, RootX, RootY);
}

void TWindowManager::PressButton(int Button) {
  FakeInput(XCB_BUTTON_PRESS, static_cast<uint8_t>(Button), 0, 0);
}

void TWindowManager::ReleaseButton(int Button) {
  FakeInput(XCB_BUTTON_RELEASE, static_cast<uint8_t>(Button), 0, 0);
}

// Button events land wherever the pointer is, so the move comes first. On return the server has
// taken the input, but the client may not have handled it yet.
void TWindowManager::Click(xcb_window_t Window, int X, int Y) {
  MovePointer(Window, X, Y);
  PressButton(1);
  ReleaseButton(1);
}

void TWindowManager::Focus(xcb_window_t Window) {
  if (auto* Error = xcb_request_check(
          FConnection, xcb_set_input_focus_checked(FConnection, XCB_INPUT_FOCUS_POINTER_ROOT,
                                                   Window, XCB_CURRENT_TIME))) {
    std::free(Error);
    Fail("the X server refused to focus window " + Hex(Window));
  }
}

void TWindowManager::PressChord(const std::vector<xcb_keysym_t>& Keysyms) {
  std::vector<xcb_keycode_t> Keys;
  // Every key is looked up before any is pressed, so an unknown keysym throws with no key left
  // held down. Releasing in reverse keeps modifiers down around the last key.
  for (const xcb_keysym_t Keysym : Keysyms) Keys.push_back(KeyCode(Keysym));
  for (const xcb_keycode_t Key : Keys) FakeInput(XCB_KEY_PRESS, Key, 0, 0);
  for (auto It = Keys.rbegin(); It != Keys.rend(); ++It) FakeInput(XCB_KEY_RELEASE, *It, 0, 0);
}

xcb_keycode_t TWindowManager::KeyCode(xcb_keysym_t Keysym) {
  const xcb_setup_t* Setup = xcb_get_setup(FConnection);
  const int First = Setup->min_keycode;
  const auto Count = static_cast<uint8_t>(Setup->max_keycode - First + 1);
  auto* Reply = xcb_get_keyboard_mapping_reply(
      FConnection, xcb_get_keyboard_mapping(FConnection, Setup->min_keycode, Count), nullptr);
  if (Reply == nullptr) Fail("cannot read the keyboard mapping");
  const xcb_keysym_t* Keysyms = xcb_get_keyboard_mapping_keysyms(Reply);
  const int Length = xcb_get_keyboard_mapping_keysyms_length(Reply);
  const int PerKey = std::max<int>(Reply->keysyms_per_keycode, 1);
  std::optional<xcb_keycode_t> Found;
  for (int I = 0; I < Length && !Found; ++I) {
    // The table is flat, PerKey keysyms for each keycode: with First 8 and PerKey 7, index 15 is
    // keycode 10. A keysym from a shifted column yields the bare key, so the caller must add the
    // modifier.
    if (Keysyms[I] == Keysym) Found = static_cast<xcb_keycode_t>(First + I / PerKey);
  }
  std::free(Reply);
  if (!Found) Fail("no key of the keyboard makes keysym " + Hex(Keysym));
  return *Found;
}

// Cuts the client's connection to the server without a close request, so all its windows go, not
// just this one.
void TWindowManager::KillClient(xcb_window_t Window) {
  if (auto* Error = xcb_request_check(FConnection, xcb_kill_client_checked(FConnection, Window))) {
    std::free(Error);
    Fail("the X server refused to kill the client of window " + Hex(Window));
  }
}

bool TWindowManager::ReadEvents() {
  // xcb_poll_for_event also returns null on a dead connection, which would otherwise look like
  // mere silence.
  if (xcb_connection_has_error(FConnection)) Fail("lost the connection to the X server");
  bool Any = false;
  while (xcb_generic_event_t* Event = xcb_poll_for_event(FConnection)) {
    Any = true;
    // The top bit marks events sent by another client, as ping answers are; unmasked, they would
    // match no case. Errors of unchecked requests arrive here as type 0 and are just freed.
    switch (Event->response_type & 0x7f) {
      case XCB_CLIENT_MESSAGE: {
        const auto* Message = reinterpret_cast<const xcb_client_message_event_t*>(Event);
        if (Message->window == FRoot && Message->format == 32 &&
            Message->data.data32[0] == Atom("_NET_WM_PING")) {
          // Keeps the highest token, so a late answer to ping 7 cannot undo the answer to ping 8.
          FAnswered = std::max(FAnswered, Message->data.data32[1]);
        }
        break;
      }
      // Redirection makes the server hand the map over instead of doing it; without this call the
      // window would never show.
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
void TWindowManager::Configure(const xcb_configure_request_event_t& Request) {
  std::vector<uint32_t> Values;
  const std::pair<uint16_t, uint32_t> Fields[] = {
      {XCB_CONFIG_WINDOW_X, static_cast<uint32_t>(Request.x)},
      {XCB_CONFIG_WINDOW_Y, static_cast<uint32_t>(Request.y)},
      {XCB_CONFIG_WINDOW_WIDTH, Request.width},
      {XCB_CONFIG_WINDOW_HEIGHT, Request.height},
      {XCB_CONFIG_WINDOW_BORDER_WIDTH, Request.border_width},
      {XCB_CONFIG_WINDOW_SIBLING, Request.sibling},
      {XCB_CONFIG_WINDOW_STACK_MODE, Request.stack_mode}};
  // Unrequested fields must take no slot, or later values would shift: a mask of X and width (1 |
  // 4) with x 100 and width 643 gives {100, 643}.
  for (const auto& [Bit, Value] : Fields) {
    if (Request.value_mask & Bit) Values.push_back(Value);
  }
  xcb_configure_window(FConnection, Request.window, Request.value_mask, Values.data());
}

}  // namespace e2e
