#pragma once

// The Windows headers the backend uses, in one place, without the parts of
// windows.h that clash with standard C++ (min/max macros) or that we never use.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstdint>

#include "desktop/window_info.h"

namespace quorinth::desktop::win {

// Window handles travel as unsigned integers (JSON numbers, configuration).
inline HWND ToHWND(WindowHandle handle) {
  return reinterpret_cast<HWND>(static_cast<std::uintptr_t>(handle));
}
inline WindowHandle FromHWND(HWND hwnd) {
  return static_cast<WindowHandle>(reinterpret_cast<std::uintptr_t>(hwnd));
}

}  // namespace quorinth::desktop::win
