#pragma once

#include <cstdint>

#include "core/error.h"
#include "desktop/catalogue.h"
#include "desktop/window_info.h"

namespace quorinth::desktop {

// Mouse event flags in the values of the Windows input records that the viewer's
// events are expressed in.
inline constexpr std::uint32_t kMouseLeftDown = 0x0002;
inline constexpr std::uint32_t kMouseLeftUp = 0x0004;
inline constexpr std::uint32_t kMouseRightDown = 0x0008;
inline constexpr std::uint32_t kMouseRightUp = 0x0010;
inline constexpr std::uint32_t kMouseMiddleDown = 0x0020;
inline constexpr std::uint32_t kMouseMiddleUp = 0x0040;

// Presses or releases buttons at the pointer's current position as system input,
// so it reaches whatever window is under the pointer. Failures are not reported.
void SendMouseInput(std::uint32_t flags);

// A point on the screen.
struct ScreenPoint {
  std::int32_t X = 0;
  std::int32_t Y = 0;
  bool operator==(const ScreenPoint&) const = default;
};

// The screen point at the normalised position (0..1 across the client area; no
// clamping, so 1 is the first point right of or below it): the products are
// computed in 32-bit floats and truncated toward zero. Products beyond the 32-bit
// range saturate; a position that is not a number is an error.
Result<ScreenPoint> MapNormalizedPoint(const ClientBounds& bounds, float nx, float ny);

namespace input {

// Delivers a key press or release, given as a Windows virtual-key code, to the
// window alone, whether or not it has the focus. Fails only for the handle 0;
// a key that cannot be delivered is logged.
Status SendKeyboardInputToHWND(WindowHandle hwnd, std::uint16_t keyCode, bool down);

// Restores and raises the window, gives it the focus, and moves the pointer to
// the normalised position of its client area.
Status MoveMouseWithinWindow(const WindowInfo& window, float nx, float ny);

// One left click (press, 100 ms, release) at the pointer's current position;
// the window and position are not used: the moves before it placed the pointer.
Status SendClickToWindow(const WindowInfo& window, float nx, float ny);

// The screen point of a normalised position in the window's client area, after
// restoring the window if it is iconified and bringing it to the front.
Result<ScreenPoint> normalizedToAbsoluteCoords(const WindowInfo& window, float nx, float ny);

}  // namespace input
}  // namespace quorinth::desktop
