#pragma once

#include <cstdint>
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

// Whether this process's token belongs to the Administrators group with the
// group enabled, which is what an elevated token has and a filtered one lacks.
inline bool RunsAsAdministrator() {
  SID_IDENTIFIER_AUTHORITY authority = SECURITY_NT_AUTHORITY;
  PSID administrators = nullptr;
  if (::AllocateAndInitializeSid(&authority, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0,
                                 0, &administrators) == 0) {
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
