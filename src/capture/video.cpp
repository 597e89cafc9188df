#include <utility>

#include "capture/video.h"
#include "capture/video_exit.h"
#include "core/log.h"
#include "core/process.h"

namespace quorinth::capture {

// The same on every platform: where ffmpeg is found (FFmpegPath) and what it
// is told to capture (BuildFFmpegArgs) are each platform's own.
Result<std::shared_ptr<ReadStream>> StartWindowVideoCapture(std::stop_token session, desktop::WindowHandle hwnd,
                                                            const config::VideoCaptureOptions& options) {
  auto program = FFmpegPath();
  if (!program) return Fail(std::move(program.error()));
  auto overridden = getOverrideFFMPEGArgs();
  const auto args = overridden ? std::move(*overridden) : BuildFFmpegArgs(hwnd, options);

  // The arguments as they are, unquoted: the line is for people.
  std::string line = *program;
  for (const auto& arg : args) {
    line += ' ';
    line += arg;
  }
  line += '\n';
  log::Print(line);

  // Standard input is the null device; the session's end kills it, its
  // reaper collects it whenever it ends and tells a failure with the child's
  // own last words (an encoder missing from the build or the driver is only
  // ever explained on its standard error).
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
