// Keyboard and mouse input on X11.
//
// Keys go to the chosen window alone, as events sent with XSendEvent to that
// window with the keycode of the current keymap, whichever window has the focus.
// Ordinary Xlib, Xt, GTK 2, SDL and most game toolkits read them. They cannot
// reach programs that ignore sent events (xterm unless allowSendEvents is set,
// some Qt and Chromium builds) or that read keys only through XInput 2 (GTK 3
// and 4 with their XI2 backend, Electron): those would need the focus plus
// XTest, which types into whatever window has the focus.
//
// The pointer is moved with XWarpPointer and buttons are pressed with XTest,
// so they act like the user's own mouse at the pointer's position.
#include <chrono>
#include <thread>

#include "desktop/input.h"
#include "desktop/key_failures.h"
#include "desktop/x11/connection.h"
#include "desktop/x11/keymap.h"
#include "desktop/x11/properties.h"
#include "desktop/x11/xlib.h"

namespace quorinth::desktop {
namespace {

// The modifier state under which the keycode produces the keysym: the keypad's
// digits sit on the second level and need Num Lock, other second-level symbols Shift.
unsigned int StateFor(Display* display, KeyCode keycode, KeySym keysym) {
  if (XkbKeycodeToKeysym(display, keycode, 0, 0) == keysym) return 0;
  if (XkbKeycodeToKeysym(display, keycode, 0, 1) != keysym) return 0;
  if (!IsKeypadKey(keysym)) return ShiftMask;
  unsigned int numLock = 0;
  if (XModifierKeymap* map = XGetModifierMapping(display); map != nullptr) {
    const KeyCode numLockCode = XKeysymToKeycode(display, XK_Num_Lock);
    for (int modifier = 0; modifier < 8 && numLockCode != 0; ++modifier) {
      for (int i = 0; i < map->max_keypermod; ++i) {
        if (map->modifiermap[modifier * map->max_keypermod + i] == numLockCode) numLock = 1U << modifier;
      }
    }
    XFreeModifiermap(map);
  }
  return numLock;
}

bool SendKey(x11::Connection& c, Window window, KeySym keysym, bool down) {
  Display* display = c.Get();
  const KeyCode keycode = XKeysymToKeycode(display, keysym);
  if (keycode == 0) return false;  // the keymap has no key for it
  XKeyEvent event{};
  event.type = down ? KeyPress : KeyRelease;
  event.display = display;
  event.window = window;
  event.root = c.Root();
  event.subwindow = None;
  event.time = CurrentTime;
  event.same_screen = True;
  event.keycode = keycode;
  event.state = StateFor(display, keycode, keysym);
  x11::ErrorTrap trap(display);
  // Sent to the clients that listen for keys on this window, not along the focus.
  const XStatus sent =
      XSendEvent(display, window, False, down ? KeyPressMask : KeyReleaseMask, reinterpret_cast<XEvent*>(&event));
  return sent != 0 && trap.Sync() == 0;
}

// The X protocol carries pointer coordinates as 16-bit numbers.
int ToProtocolCoordinate(std::int32_t value) { return value < -32768 ? -32768 : value > 32767 ? 32767 : value; }

}  // namespace

void SendMouseInput(std::uint32_t flags) {
  struct Button {
    std::uint32_t flag;
    unsigned int button;
    bool press;
  };
  static constexpr Button kButtons[] = {{kMouseLeftDown, 1, true},   {kMouseLeftUp, 1, false},
                                        {kMouseRightDown, 3, true},  {kMouseRightUp, 3, false},
                                        {kMouseMiddleDown, 2, true}, {kMouseMiddleUp, 2, false}};
  [[maybe_unused]] Status done = x11::WithSharedConnection([flags](x11::Connection& c) -> Status {
    x11::ErrorTrap trap(c.Get());
    for (const Button& b : kButtons) {
      if ((flags & b.flag) != 0) XTestFakeButtonEvent(c.Get(), b.button, b.press ? True : False, CurrentTime);
    }
    trap.Sync();
    return {};
  });
}

namespace input {

Status SendKeyboardInputToHWND(WindowHandle hwnd, std::uint16_t keyCode, bool down) {
  if (hwnd == 0) return Fail(Error("Set hwnd to your target window"));
  const KeySym keysym = x11::KeysymForVirtualKey(keyCode);
  Result<bool> sent = x11::WithSharedConnection([&](x11::Connection& c) -> Result<bool> {
    return keysym != 0 && SendKey(c, static_cast<Window>(hwnd), keysym, down);
  });
  detail::NoteKeyDelivery(sent && *sent, down);
  return {};
}

Result<ScreenPoint> normalizedToAbsoluteCoords(const WindowInfo& window, float nx, float ny) {
  const auto hwnd = static_cast<Window>(window.HWND);
  const bool iconified = IsMinimized(window.HWND);
  [[maybe_unused]] Status shown = x11::WithSharedConnection([&](x11::Connection& c) -> Status {
    Display* display = c.Get();
    x11::ErrorTrap trap(display);
    // Mapping an iconified window is how a client asks for it back (ICCCM 4.1.4).
    if (iconified) XMapWindow(display, hwnd);
    if (x11::WindowManagerRunning(c)) {
      // The manager raises and focuses, and deiconifies where mapping did not.
      XEvent event{};
      event.xclient.type = ClientMessage;
      event.xclient.window = hwnd;
      event.xclient.message_type = c.Intern("_NET_ACTIVE_WINDOW");
      event.xclient.format = 32;
      event.xclient.data.l[0] = 2;  // on behalf of the user, so focus-stealing prevention lets it through
      event.xclient.data.l[1] = CurrentTime;
      XSendEvent(display, c.Root(), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    } else {
      XRaiseWindow(display, hwnd);
      XSetInputFocus(display, hwnd, RevertToParent, CurrentTime);
    }
    trap.Sync();  // a window that cannot take the focus still gets the pointer
    return {};
  });
  Result<ClientBounds> bounds = GetClientBounds(window.HWND);
  if (!bounds) return Fail(std::move(bounds.error()));
  return MapNormalizedPoint(*bounds, nx, ny);
}

Status MoveMouseWithinWindow(const WindowInfo& window, float nx, float ny) {
  Result<ScreenPoint> point = normalizedToAbsoluteCoords(window, nx, ny);
  if (!point) return Fail(std::move(point.error()));
  return x11::WithSharedConnection([&](x11::Connection& c) -> Status {
    x11::ErrorTrap trap(c.Get());
    XWarpPointer(c.Get(), None, c.Root(), 0, 0, 0, 0, ToProtocolCoordinate(point->X), ToProtocolCoordinate(point->Y));
    trap.Sync();
    return {};
  });
}

Status SendClickToWindow(const WindowInfo& /*window*/, float /*nx*/, float /*ny*/) {
  SendMouseInput(kMouseLeftDown);
  // Programs that poll the button state need to see it held down for a moment.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  SendMouseInput(kMouseLeftUp);
  return {};
}

}  // namespace input
}  // namespace quorinth::desktop
