#pragma once

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "config/config.h"
#include "core/byte_stream.h"
#include "core/error.h"
#include "desktop/window_info.h"

namespace quorinth::capture {

// Starts `ffmpeg` capturing one window and encoding it to a raw H.264 Annex B
// stream on its standard output, which is returned. The child is killed when
// `session` is cancelled, and always reaped.
Result<std::shared_ptr<ReadStream>> StartWindowVideoCapture(std::stop_token session, desktop::WindowHandle hwnd,
                                                            const config::VideoCaptureOptions& options);

// The argument list (after the program name) for the window and options, on
// this platform: x11grab on Linux, gfxcapture on Windows.
std::vector<std::string> BuildFFmpegArgs(desktop::WindowHandle hwnd, const config::VideoCaptureOptions& options);

// Both platforms' lists, so each can be checked everywhere.
std::vector<std::string> BuildGfxCaptureArgs(desktop::WindowHandle hwnd, const config::VideoCaptureOptions& options);
std::vector<std::string> BuildX11GrabArgs(desktop::WindowHandle hwnd, const config::VideoCaptureOptions& options);

// The argument list of "ffmpeg_args.json" beside the executable, or nullopt
// when the file is missing, unreadable, null or not an array of strings.
std::optional<std::vector<std::string>> getOverrideFFMPEGArgs();
// Same, for a given file (tests).
std::optional<std::vector<std::string>> ReadOverrideArgs(const std::string& path);

// The `ffmpeg` to run: the one beside the executable, else the system's (found on
// the PATH's absolute entries). Never the working directory.
Result<std::string> FFmpegPath();

}  // namespace quorinth::capture
