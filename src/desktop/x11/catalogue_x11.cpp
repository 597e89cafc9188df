// The window catalogue on X11. Windows can vanish between any two requests, so
// every per-window failure drops the window or leaves a field empty, as the
// listing must never fail because some other program closed a window.

#include "desktop/catalogue.h"
#include "desktop/x11/connection.h"
#include "desktop/x11/properties.h"
#include "desktop/x11/xlib.h"

namespace quorinth::desktop {

Result<std::vector<WindowInfoExt>> EnumerateWindowsExt() {
  return x11::WithSharedConnection([](x11::Connection& c) -> Result<std::vector<WindowInfoExt>> {
    x11::ErrorTrap trap(c.Get());
    Result<std::vector<Window>> topLevel = x11::TopLevelWindows(c);
    if (!topLevel) return Fail(std::move(topLevel.error()));
    std::vector<WindowInfoExt> windows;
    for (const Window window : *topLevel) {
      XWindowAttributes attributes{};
      if (XGetWindowAttributes(c.Get(), window, &attributes) == 0) continue;
      if (attributes.map_state != IsViewable) continue;
      std::string title = x11::WindowTitle(c, window);
      if (title.empty()) continue;
      // A window whose process we cannot name or open is not offered, like a
      // window of a process we may not query on Windows.
      const std::optional<std::uint32_t> pid = x11::WindowPID(c, window);
      if (!pid) continue;
      Result<ProcessHandle> process = ProcessHandle::Open(*pid);
      if (!process) continue;
      WindowInfoExt info;
      info.ExePath = GetProcessExe(*process).value_or(std::string());
      info.Title = std::move(title);
      info.PID = *pid;
      info.HWND = window;
      info.Elevated = IsProcessElevated(*process).value_or(false);
      windows.push_back(std::move(info));
    }
    if (c.Broken()) return Fail(Error("lost the connection to the X server"));
    return windows;
  });
}

Result<ClientBounds> GetClientBounds(WindowHandle hwnd) {
  return x11::WithSharedConnection([hwnd](x11::Connection& c) -> Result<ClientBounds> {
    x11::ErrorTrap trap(c.Get());
    const auto window = static_cast<Window>(hwnd);
    XWindowAttributes attributes{};
    int x = 0;
    int y = 0;
    Window child = None;
    if (XGetWindowAttributes(c.Get(), window, &attributes) == 0 ||
        XTranslateCoordinates(c.Get(), window, c.Root(), 0, 0, &x, &y, &child) == 0) {
      const int code = trap.Sync();
      return Fail(Errorf("could not read the geometry of window 0x{:X}: {}", hwnd,
                         code != 0 ? x11::ErrorTrap::Describe(c.Get(), code) : std::string("no such window")));
    }
    // An X window always has a size, even when nobody can see it; report an
    // empty client area then, as a minimised window has on Windows.
    if (attributes.map_state != IsViewable) return ClientBounds{x, y, 0, 0};
    return ClientBounds{x, y, attributes.width, attributes.height};
  });
}

bool IsMinimized(WindowHandle hwnd) {
  Result<bool> iconified = x11::WithSharedConnection([hwnd](x11::Connection& c) -> Result<bool> {
    x11::ErrorTrap trap(c.Get());
    return x11::Iconified(c, static_cast<Window>(hwnd));
  });
  return iconified.value_or(false);
}

}  // namespace quorinth::desktop
