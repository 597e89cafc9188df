#pragma once

// UTF-8 <-> UTF-16 for the Windows backends, whose system calls take wide
// text, and their error codes as our errors. Built on Windows only.

#include <string>
#include <string_view>

#include "core/error.h"

namespace quorinth {

std::wstring Widen(std::string_view text);
// An unpaired surrogate becomes U+FFFD, so any text the system hands out
// (titles, paths, messages) can be shown.
std::string Narrow(std::wstring_view text);

// The system's own text for a Windows error code, without the line break it
// ends with; empty when the system has none.
std::string WindowsMessage(unsigned long code);

// "<context>: <the system's message> (Windows error <code>)".
Error WindowsError(unsigned long code, std::string_view context);

}  // namespace quorinth
