#pragma once

// Helpers shared by the fuzz targets.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/log.h"

namespace quorinth::fuzz {

inline std::string_view AsText(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A broken property: says which, and aborts so libFuzzer keeps the input.
template <typename... Args>
[[noreturn]] void Broken(fmt::format_string<Args...> format, Args&&... args) {
  fmt::print(stderr, "fuzz property broken: {}\n", fmt::format(format, std::forward<Args>(args)...));
  std::fflush(stderr);
  std::abort();
}

#define FUZZ_CHECK(condition, ...)                           \
  do {                                                       \
    if (!(condition)) ::quorinth::fuzz::Broken(__VA_ARGS__); \
  } while (false)

// One message per line: what the wire carries one message at a time is
// written here as compact JSON, which has no line breaks. A final line break
// ends the last message rather than adding an empty one.
inline std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto end = text.find('\n');
    out.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

// Sends the program's log lines nowhere: writing them to standard error would
// cost more than the code under test and bury libFuzzer's own reports. The
// lines are still formatted, and log::Capture still sees them.
inline void DiscardLog() {
  static std::FILE* sink = [] {
    cookie_io_functions_t discard{};
    discard.write = [](void*, const char*, std::size_t size) -> ssize_t { return static_cast<ssize_t>(size); };
    return fopencookie(nullptr, "w", discard);
  }();
  log::SetOutput(sink);
}

}  // namespace quorinth::fuzz
