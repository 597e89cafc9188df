#pragma once

// How the end of the capture child is told, on every platform.

#include <string>
#include <string_view>
#include <vector>

#include "core/log.h"

namespace quorinth::capture {

// Logs an `ffmpeg` that ended on its own with a failure, followed by the last
// lines it wrote to its standard error: an encoder missing from the build or
// from the graphics driver is only ever explained there. An end we caused (the
// session's end kills the child) or a clean one says nothing.
inline void ReportFFmpegExit(bool failed, bool endedByUs, std::string_view status,
                             const std::vector<std::string>& stderrTail) {
  if (!failed || endedByUs) return;
  log::Printf("FFmpeg ended: {}", status);
  for (const auto& line : stderrTail) log::Printf("ffmpeg: {}", line);
}

}  // namespace quorinth::capture
