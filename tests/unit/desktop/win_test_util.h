#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "test_window_win.h"

namespace quorinth::desktop::testing {

// The handle of a window that existed and is gone: a window of our own,
// destroyed at once.
inline std::uint64_t GoneWindow() {
  const HWND hwnd = ::CreateWindowExW(0, L"STATIC", L"gone", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr,
                                      ::GetModuleHandleW(nullptr), nullptr);
  ::DestroyWindow(hwnd);
  return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(hwnd));
}

// Where the pointer is, in screen coordinates.
inline std::pair<int, int> Pointer() {
  POINT point{};
  ::GetCursorPos(&point);
  return {point.x, point.y};
}

// Puts the pointer in the screen's far corner, where no test window is. Under
// Wine a window that appears over the pointer tells the wineserver that old
// position whenever its process gets round to reading its X events, which can
// be after a later SetCursorPos: the cursor then reads back, and a click lands,
// at the old place until the window's later events catch up. Parked first, the
// pointer is over none of the test's windows when they appear.
inline void ParkPointer() {
  ::SetCursorPos(::GetSystemMetrics(SM_CXSCREEN) - 1, ::GetSystemMetrics(SM_CYSCREEN) - 1);
}

// Waits until the window reports the pointer over it at exactly (x, y) on the
// screen; false when it never does.
inline bool WaitPointer(TestWindow& window, int x, int y) {
  const std::string want = "pointer " + std::to_string(x) + " " + std::to_string(y);
  for (;;) {
    const std::optional<std::string> line = window.WaitLine("pointer ");
    if (!line) return false;
    if (*line == want) return true;
  }
}

// Whether this process's token belongs to the Administrators group with the
// group enabled, which is what an elevated token has and a filtered one lacks.
inline bool RunsAsAdministrator() {
  SID_IDENTIFIER_AUTHORITY authority = SECURITY_NT_AUTHORITY;
  PSID administrators = nullptr;
  if (::AllocateAndInitializeSid(&authority, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0,
                                 &administrators) == 0) {
    return false;
  }
  BOOL member = FALSE;
  if (::CheckTokenMembership(nullptr, administrators, &member) == 0) member = FALSE;
  ::FreeSid(administrators);
  return member != FALSE;
}

// Whether the tests run under Wine, which lacks some of Windows' behaviour.
inline bool UnderWine() {
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace quorinth::desktop::testing
