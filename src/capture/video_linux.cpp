#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <utility>

#include "capture/testing.h"
#include "capture/video.h"
#include "capture/video_exit.h"
#include "core/dynlib.h"
#include "core/log.h"
#include "core/process.h"

namespace quorinth::capture {

namespace {

constexpr const char* kFFmpeg = "ffmpeg";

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
  return FindFFmpeg(dir ? *dir : std::filesystem::path{}, pathList != nullptr ? pathList : "");
}

std::vector<std::string> BuildFFmpegArgs(desktop::WindowHandle hwnd, const config::VideoCaptureOptions& options) {
  return BuildX11GrabArgs(hwnd, options);
}

Result<std::shared_ptr<ReadStream>> StartWindowVideoCapture(std::stop_token session, desktop::WindowHandle hwnd,
                                                            const config::VideoCaptureOptions& options) {
  auto program = FFmpegPath();
  if (!program) return Fail(std::move(program.error()));
  auto overridden = getOverrideFFMPEGArgs();
  const auto args = overridden ? std::move(*overridden) : BuildFFmpegArgs(hwnd, options);

  std::string line = *program;
  for (const auto& arg : args) {
    line += ' ';
    line += arg;
  }
  line += '\n';
  log::Print(line);

  // stdin /dev/null; the session's end kills it, its reaper collects it
  // whenever it ends and tells a failure with the child's own last words.
  SpawnOptions spawn{.KeepStderrTail = true};
  spawn.OnExit = [session](const ChildExit& exit) {
    ReportFFmpegExit(!exit.Status.Success(), exit.Killed || session.stop_requested(), exit.Status.ToString(),
                     exit.StderrTail);
  };
  auto child = ChildProcess::Spawn(session, *program, args, std::move(spawn));
  if (!child) return Fail(std::move(child.error()));
  return child->Stdout();
}

}  // namespace quorinth::capture
