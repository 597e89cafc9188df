#pragma once

#include <string_view>

#include "core/error.h"

namespace quorinth::desktop::win {

// An error from a Windows error code: "context: <the system's text> (error N)",
// the form every error of the desktop backend takes (core's WindowsError
// words the code differently).
[[nodiscard]] Error WindowsError(unsigned long code, std::string_view context);

// WindowsError of the calling thread's last error; read it before any other
// system call can overwrite it.
[[nodiscard]] Error LastError(std::string_view context);

}  // namespace quorinth::desktop::win
