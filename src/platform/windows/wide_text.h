#pragma once

// Text at the edge of the Windows API: its wide (UTF-16) strings to and from
// our UTF-8, and its error codes as errors whose text is the system's own.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace quorinth::platform::win {

// Nothing when `text` is not valid UTF-8.
std::optional<std::wstring> Widen(std::string_view text);

// Invalid UTF-16 (a lone surrogate) becomes U+FFFD.
std::string Narrow(std::wstring_view text);

// The system's wording of a Win32 error code (GetLastError), or of an HRESULT,
// without its trailing line break; "Windows error 0x…" when it has none.
std::string SystemText(std::uint32_t code);

// An error with the system's text, after "context: " when a context is given.
Error SystemError(std::uint32_t code, std::string_view context = {});

}  // namespace quorinth::platform::win
