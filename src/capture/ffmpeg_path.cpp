/*
 * Keeps one process-wide ffmpeg path override behind a mutex: each ScopedFFmpegPath sets it for
 * its own lifetime and puts back the value it replaced, so nested scopes unwind in reverse order.
 */
#include <mutex>
#include <utility>

#include "capture/testing.h"

namespace quorinth::capture {

namespace {

std::mutex overrideMu;
std::optional<std::string> overridePath;

}  // namespace

ScopedFFmpegPath::ScopedFFmpegPath(std::string path) {
  std::lock_guard lock(overrideMu);
  // Remembers the replaced value, possibly none, for the destructor to restore.
  previous_ = std::exchange(overridePath, std::move(path));
}

ScopedFFmpegPath::~ScopedFFmpegPath() {
  std::lock_guard lock(overrideMu);
  overridePath = std::move(previous_);
}

std::optional<std::string> FFmpegPathOverride() {
  std::lock_guard lock(overrideMu);
  return overridePath;
}

}  // namespace quorinth::capture
