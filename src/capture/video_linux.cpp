/*
 * Finds the ffmpeg to run on Linux and picks the x11grab argument list. FFmpegPath checks the test
 * override first, then hands the executable's folder and the PATH value to FindFFmpeg, which
 * returns the first executable regular file it meets.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "capture/testing.h"
#include "capture/video.h"
#include "core/dynlib.h"

namespace quorinth::capture {

namespace {

constexpr const char* kFFmpeg = "ffmpeg";

// Only a regular file this process may execute counts. stat follows symbolic links, so a link to
// an ffmpeg binary counts, but a directory named ffmpeg does not.
bool IsExecutableFile(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

Result<std::string> FindFFmpeg(const std::filesystem::path& exeDir, std::string_view pathList) {
  if (!exeDir.empty() && IsExecutableFile(exeDir / kFFmpeg)) return (exeDir / kFFmpeg).string();
  // Only absolute entries: an empty or relative one would mean the working
  // directory, where anybody's download could be named ffmpeg.
  while (!pathList.empty()) {
    const auto colon = pathList.find(':');
    const std::string_view entry = pathList.substr(0, colon);
    // The last entry has no colon, and npos ends the loop. E.g. "/usr/bin::bin" tries /usr/bin
    // only, skipping the empty and the relative entry.
    pathList = colon == std::string_view::npos ? std::string_view{} : pathList.substr(colon + 1);
    if (entry.empty() || entry.front() != '/') continue;
    const auto candidate = std::filesystem::path(entry) / kFFmpeg;
    if (IsExecutableFile(candidate)) return candidate.string();
  }
  return Fail(kNotFound, fmt::format("ffmpeg not found beside the executable ({}) nor on the PATH", exeDir.string()));
}

Result<std::string> FFmpegPath() {
  if (auto forced = FFmpegPathOverride()) return *forced;
  const char* pathList = std::getenv("PATH");
  auto dir = ExecutableDir();
  // An unknown executable folder or an unset PATH only narrows the search.
  return FindFFmpeg(dir ? *dir : std::filesystem::path{}, pathList != nullptr ? pathList : "");
}

std::vector<std::string> BuildFFmpegArgs(desktop::WindowHandle hwnd, const config::VideoCaptureOptions& options) {
  return BuildX11GrabArgs(hwnd, options);
}

}  // namespace quorinth::capture
