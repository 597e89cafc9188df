#pragma once

// The system resolver, one definition per platform (resolve_posix.cpp,
// resolve_win.cpp); resolve.cpp adds cancellation around it.

#include <string>

#include "core/error.h"

namespace quorinth::detail {

// Blocks until the system resolver answers: the first IPv4 address of `host`
// as text, else its first IPv6 one.
Result<std::string> LookupHost(const std::string& host);

}  // namespace quorinth::detail
