#pragma once

#include <optional>
#include <string>

namespace quorinth::testing {

// The calling thread's name as the system keeps it; nullopt where this system
// cannot tell (a Windows without GetThreadDescription).
std::optional<std::string> CurrentThreadName();

}  // namespace quorinth::testing
