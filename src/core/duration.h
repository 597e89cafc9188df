#pragma once

#include <chrono>
#include <string>

namespace quorinth {

// A duration as log lines write it: a decimal number with its unit, the
// fraction trimmed of trailing zeros ("850.2ms", "1.5s", "12µs", "1m30s",
// "2h0m0.25s", "0s").
std::string FormatDuration(std::chrono::nanoseconds duration);

}  // namespace quorinth
