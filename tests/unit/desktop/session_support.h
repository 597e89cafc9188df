#pragma once

// What the input and lifetime tests of every platform share; each platform's
// test window (Handle(), PID()) comes from its own header.

#include <fmt/format.h>

#include <atomic>
#include <string>

#include "core/context.h"
#include "desktop/lifetime.h"
#include "desktop/window_info.h"

namespace quorinth::desktop::testing {

template <class Window>
WindowInfo Info(const Window& window) {
  WindowInfo info;
  info.HWND = window.Handle();
  info.PID = window.PID();
  return info;
}

inline std::string ClosedLine(WindowHandle hwnd) {
  return fmt::format("Window HWND=0x{:X} closed, stopping stream...", hwnd);
}

// A session whose cancel operation counts its calls.
struct Session {
  Context context;
  std::atomic<int> cancels{0};
  WindowWatch Watch(WindowHandle hwnd) {
    return TieContextToWindowLifetime(
        context.Token(),
        [this] {
          ++cancels;
          context.Cancel();
        },
        hwnd);
  }
};

}  // namespace quorinth::desktop::testing
