#include "capture/testing.h"
#include "capture/video.h"
#include "core/dynlib.h"

namespace quorinth::capture {

// Only the copy installed beside the program: the PATH and the working
// directory are where anybody's download could be named ffmpeg.exe.
Result<std::string> FFmpegPath() {
  if (auto forced = FFmpegPathOverride()) return *forced;
  auto dir = ExecutableDir();
  if (!dir) return Fail(std::move(dir.error()));
  return (*dir / "ffmpeg.exe").string();
}

std::vector<std::string> BuildFFmpegArgs(desktop::WindowHandle hwnd, const config::VideoCaptureOptions& options) {
  return BuildGfxCaptureArgs(hwnd, options);
}

}  // namespace quorinth::capture
