#pragma once

// Seams for tests of the capture and of whatever else runs `ffmpeg`.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace quorinth::capture {

// Makes FFmpegPath return `path` while it lives.
class ScopedFFmpegPath {
 public:
  explicit ScopedFFmpegPath(std::string path);
  ~ScopedFFmpegPath();
  ScopedFFmpegPath(const ScopedFFmpegPath&) = delete;
  ScopedFFmpegPath& operator=(const ScopedFFmpegPath&) = delete;

 private:
  std::optional<std::string> previous_;
};

// The path ScopedFFmpegPath set, if any.
std::optional<std::string> FFmpegPathOverride();

// FFmpegPath's search with its inputs made explicit: `ffmpeg` in `exeDir`,
// else on the absolute entries of `pathList` (a PATH value).
Result<std::string> FindFFmpeg(const std::filesystem::path& exeDir, std::string_view pathList);

}  // namespace quorinth::capture
