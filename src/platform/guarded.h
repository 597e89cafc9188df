#pragma once

#include <exception>
#include <string_view>

#include "core/log.h"

namespace quorinth::platform {

// Runs code handed to us from outside at a thread or callback edge, where no
// exception may pass: one that does is logged as a warning naming `what`.
template <typename F>
void Guarded(std::string_view what, F&& run) {
  try {
    run();
  } catch (const std::exception& e) {
    log::Printf("Warning: {} failed: {}", what, e.what());
  } catch (...) {
    log::Printf("Warning: {} failed", what);
  }
}

}  // namespace quorinth::platform
