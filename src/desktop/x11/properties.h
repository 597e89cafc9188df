#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "desktop/x11/connection.h"
#include "desktop/x11/xlib.h"

namespace quorinth::desktop::x11 {

// A window property's values of format 32 (Xlib hands them out as longs).
std::optional<std::vector<unsigned long>> Property32(Connection& c, Window window, const char* name, Atom type);

// The window's title: _NET_WM_NAME (UTF-8), else WM_NAME turned into UTF-8; up to
// the first NUL; empty when it has none.
std::string WindowTitle(Connection& c, Window window);

// The id of the process that owns the window: _NET_WM_PID, else what the
// X-Resource extension knows of the client that created it.
std::optional<std::uint32_t> WindowPID(Connection& c, Window window);

// The top-level client windows, top of the stacking order first where the
// window manager tells it, else the root's children from the top down.
Result<std::vector<Window>> TopLevelWindows(Connection& c);

// Whether a window manager runs (EWMH's _NET_SUPPORTING_WM_CHECK is live).
bool WindowManagerRunning(Connection& c);

// Iconified: ICCCM's WM_STATE says Iconic or EWMH's _NET_WM_STATE has HIDDEN.
bool Iconified(Connection& c, Window window);

}  // namespace quorinth::desktop::x11
