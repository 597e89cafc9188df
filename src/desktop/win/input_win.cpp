// Keyboard and mouse input on Windows.
//
// Keys are posted to the chosen window as WM_KEYDOWN / WM_KEYUP messages with
// the virtual-key code, so it gets them whichever window has the focus. Programs
// that read the keyboard through raw input or DirectInput, or that ask for the
// key state, do not see posted keys: those would need the focus plus SendInput.
//
// The pointer is moved with SetCursorPos and buttons are pressed with SendInput,
// so they act like the user's own mouse at the pointer's position.
#include <chrono>
#include <thread>

#include "desktop/input.h"
#include "desktop/key_failures.h"
#include "desktop/win/win32.h"

namespace quorinth::desktop {

void SendMouseInput(std::uint32_t flags) {
  // Our flag values are the system's own MOUSEEVENTF_* values.
  INPUT input{};
  input.type = INPUT_MOUSE;
  input.mi.dx = 0;
  input.mi.dy = 0;
  input.mi.mouseData = 0;
  input.mi.dwFlags = flags;
  input.mi.time = 0;  // the system stamps the time
  input.mi.dwExtraInfo = 0;
  ::SendInput(1, &input, sizeof input);
}

namespace input {

Status SendKeyboardInputToHWND(WindowHandle hwnd, std::uint16_t keyCode, bool down) {
  if (hwnd == 0) return Fail(Error("Set hwnd to your target window"));
  // No repeat count, scan code or transition bits: the window reads the code alone.
  const BOOL posted = ::PostMessageW(win::ToHWND(hwnd), down ? WM_KEYDOWN : WM_KEYUP, keyCode, 0);
  detail::NoteKeyDelivery(posted != 0, down);
  return {};
}

Result<ScreenPoint> normalizedToAbsoluteCoords(const WindowInfo& window, float nx, float ny) {
  const HWND hwnd = win::ToHWND(window.HWND);
  if (IsMinimized(window.HWND)) ::ShowWindow(hwnd, SW_RESTORE);
  // Every time, in front or not: the clicks that follow land on whatever is
  // under the pointer, which should be this window.
  ::SetForegroundWindow(hwnd);
  Result<ClientBounds> bounds = GetClientBounds(window.HWND);
  if (!bounds) return Fail(std::move(bounds.error()));
  return MapNormalizedPoint(*bounds, nx, ny);
}

Status MoveMouseWithinWindow(const WindowInfo& window, float nx, float ny) {
  Result<ScreenPoint> point = normalizedToAbsoluteCoords(window, nx, ny);
  if (!point) return Fail(std::move(point.error()));
  ::SetCursorPos(point->X, point->Y);
  return {};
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
