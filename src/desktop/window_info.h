#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "core/json.h"

namespace quorinth::desktop {

// The platform's window handle (an X11 Window on Linux, an HWND on Windows),
// carried as an unsigned integer.
using WindowHandle = std::uint64_t;

// The identity of a window: enough to find it again after a restart.
struct WindowInfo {
  std::string ExePath;  // empty when the process's executable was not readable
  std::string Title;
  std::uint32_t PID = 0;
  WindowHandle HWND = 0;

  bool operator==(const WindowInfo&) const = default;
};

// A listed window: the identity plus whether its process runs elevated. Its JSON
// form is flat, with "elevated" after the four identity keys.
struct WindowInfoExt : WindowInfo {
  bool Elevated = false;

  bool operator==(const WindowInfoExt&) const = default;
};

}  // namespace quorinth::desktop

namespace quorinth::json {

template <>
struct Record<desktop::WindowInfo> {
  static constexpr auto fields =
      std::make_tuple(F("exePath", &desktop::WindowInfo::ExePath), F("title", &desktop::WindowInfo::Title),
                      F("pid", &desktop::WindowInfo::PID), F("hwnd", &desktop::WindowInfo::HWND));
};

template <>
struct Record<desktop::WindowInfoExt> {
  static constexpr auto fields = std::tuple_cat(
      Record<desktop::WindowInfo>::fields, std::make_tuple(F("elevated", &desktop::WindowInfoExt::Elevated)));
};

}  // namespace quorinth::json
