// The window catalogue on Windows. Windows can vanish between any two calls, so
// every per-window failure drops the window or leaves a field empty: the listing
// must never fail because some other program closed a window.
#include <fmt/format.h>

#include <new>
#include <string>
#include <vector>

#include "core/wide_text.h"
#include "desktop/catalogue.h"
#include "desktop/win/system_error_win.h"
#include "desktop/win/win32.h"

namespace quorinth::desktop {
namespace {

struct Enumeration {
  std::vector<HWND> windows;
  bool outOfMemory = false;
};

// Runs inside EnumWindows: it only collects, so no exception can reach the system.
BOOL CALLBACK CollectWindow(HWND hwnd, LPARAM param) {
  auto* enumeration = reinterpret_cast<Enumeration*>(param);
  try {
    enumeration->windows.push_back(hwnd);
  } catch (const std::bad_alloc&) {
    enumeration->outOfMemory = true;
    return FALSE;
  }
  return TRUE;
}

// The title up to its first NUL; empty for a window without one.
std::string WindowTitle(HWND hwnd) {
  const int length = ::GetWindowTextLengthW(hwnd);
  if (length <= 0) return {};
  std::wstring title(static_cast<std::size_t>(length) + 1, L'\0');
  const int copied = ::GetWindowTextW(hwnd, title.data(), length + 1);
  if (copied <= 0) return {};
  title.resize(static_cast<std::size_t>(copied));
  if (const std::size_t nul = title.find(L'\0'); nul != std::wstring::npos) title.resize(nul);
  return Narrow(title);
}

}  // namespace

Result<std::vector<WindowInfoExt>> EnumerateWindowsExt() {
  Enumeration enumeration;
  if (::EnumWindows(CollectWindow, reinterpret_cast<LPARAM>(&enumeration)) == 0) {
    if (enumeration.outOfMemory) throw std::bad_alloc();
    return Fail(win::LastError("could not enumerate the windows"));
  }
  std::vector<WindowInfoExt> windows;
  for (const HWND hwnd : enumeration.windows) {
    if (::IsWindowVisible(hwnd) == 0) continue;
    std::string title = WindowTitle(hwnd);
    if (title.empty()) continue;
    DWORD pid = 0;
    if (::GetWindowThreadProcessId(hwnd, &pid) == 0) continue;  // gone meanwhile
    // A window whose process we may not query is not offered: we could neither
    // name it nor tell whether it runs elevated.
    Result<ProcessHandle> process = ProcessHandle::Open(pid);
    if (!process) continue;
    WindowInfoExt info;
    info.ExePath = GetProcessExe(*process).value_or(std::string());
    info.Title = std::move(title);
    info.PID = pid;
    info.HWND = win::FromHWND(hwnd);
    info.Elevated = IsProcessElevated(*process).value_or(false);
    windows.push_back(std::move(info));
  }
  return windows;
}

Result<ClientBounds> GetClientBounds(WindowHandle hwnd) {
  RECT rect{};
  if (::GetClientRect(win::ToHWND(hwnd), &rect) == 0) {
    const DWORD code = ::GetLastError();
    return Fail(win::WindowsError(code, fmt::format("could not read the geometry of window 0x{:X}", hwnd)));
  }
  POINT origin{rect.left, rect.top};
  ::ClientToScreen(win::ToHWND(hwnd), &origin);
  return ClientBounds{origin.x, origin.y, rect.right - rect.left, rect.bottom - rect.top};
}

bool IsMinimized(WindowHandle hwnd) {
  const LONG_PTR style = ::GetWindowLongPtrW(win::ToHWND(hwnd), GWL_STYLE);
  return (style & WS_MINIMIZE) != 0;
}

}  // namespace quorinth::desktop
