#include <fmt/format.h>

#include <cstdlib>

#include "capture/video.h"

namespace quorinth::capture {

namespace {

using config::VideoCaptureOptions;
using config::VideoEncoder;

// Fits the picture inside MaxDimension on both sides keeping its aspect ratio,
// rounds it down to even sizes (the encoders need them), paces it (when the
// source does not) and converts it for the encoder. The backslashes keep the
// graph parser from splitting the min() terms at their commas.
std::string ScaleGraph(const VideoCaptureOptions& options, bool pace) {
  return fmt::format(
      "scale=min({0}\\,iw):min({0}\\,ih):force_original_aspect_ratio=decrease,"
      "scale=trunc(iw/2)*2:trunc(ih/2)*2,{1}format=yuv420p",
      options.MaxDimension, pace ? fmt::format("fps={},", options.FrameRate) : std::string());
}

// The encoder's part of the command line, from "-c:v" to the output; empty for
// an encoder we do not know.
std::vector<std::string> EncoderArgs(const VideoCaptureOptions& options) {
  const std::string frameRate = std::to_string(options.FrameRate);
  // One option and its value per line.
  // clang-format off
  switch (options.Encoder) {
    case VideoEncoder::Libx264:
      // libx264 knows no "zerolatency" key inside -x264-params (ffmpeg only
      // warns and drops it), so the tuning goes through -tune; without it
      // frame threading holds pictures back.
      return {"-c:v", "libx264",
              "-preset", "ultrafast",
              "-bsf:v", "h264_mp4toannexb",
              "-b:v", options.BitRate,
              "-bufsize", options.BufSize,
              "-max_delay", "0",
              "-bf", "0",
              "-rc-lookahead", "0",
              "-x264-params", "slices=1:mbtree=0:sync-lookahead=0",
              "-tune", "zerolatency",
              "-f", "h264",
              "-"};
    case VideoEncoder::NVENC:
      return {"-c:v", "h264_nvenc",
              "-rc", "vbr",
              "-b:v", options.BitRate,
              "-maxrate", options.BitRate,
              "-bufsize", options.BufSize,
              "-preset", "p1",
              "-tune", "ull",
              "-g", frameRate,
              "-bf", "0",
              "-f", "h264",
              "-bsf:v", "h264_mp4toannexb",
              "-"};
    case VideoEncoder::AMF:
      return {"-c:v", "h264_amf",
              "-usage", "ultralowlatency",
              "-quality", "speed",
              "-rc", "cqp",
              "-qp_i", "15",
              "-qp_p", "15",
              "-g", frameRate,
              "-header_spacing", "0",
              "-bf", "0",
              "-f", "h264",
              "-"};
  }
  // clang-format on
  return {};
}

std::vector<std::string> WithGraph(std::vector<std::string> head, const VideoCaptureOptions& options) {
  auto encoder = EncoderArgs(options);
  if (encoder.empty()) return {};
  head.insert(head.end(), encoder.begin(), encoder.end());
  return head;
}

}  // namespace

std::vector<std::string> BuildGfxCaptureArgs(desktop::WindowHandle hwnd, const VideoCaptureOptions& options) {
  // Windows Graphics Capture of the one window delivers GPU frames.
  std::string graph =
      fmt::format("gfxcapture=hwnd={}:max_framerate={}:display_border={}:capture_cursor={},hwdownload,format=bgra,",
                  hwnd, options.FrameRate, options.DisplayBorder, options.CaptureCursor);
  graph += ScaleGraph(options, true);
  return WithGraph({"-filter_complex", std::move(graph)}, options);
}

std::vector<std::string> BuildX11GrabArgs(desktop::WindowHandle hwnd, const VideoCaptureOptions& options) {
  const char* display = std::getenv("DISPLAY");
  std::string displayName = display != nullptr && *display != '\0' ? display : ":0";
  // -show_region draws a border around the grabbed area, the nearest thing X
  // has to the capture border Windows draws. x11grab grabs at -framerate on
  // its own clock, so the graph needs no fps filter, which would hold every
  // frame back until the next one arrives.
  return WithGraph(
      {"-f", "x11grab", "-window_id", std::to_string(hwnd), "-framerate", std::to_string(options.FrameRate),
       "-draw_mouse", std::to_string(options.CaptureCursor), "-show_region", std::to_string(options.DisplayBorder),
       "-i", std::move(displayName), "-vf", ScaleGraph(options, false)},
      options);
}

}  // namespace quorinth::capture
