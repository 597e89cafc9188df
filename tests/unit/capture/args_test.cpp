/*
 * Checks the ffmpeg argument lists that the capture builds for a window: the gfxcapture list,
 * which passes one -filter_complex graph, and the x11grab list, which names an input device and a
 * -vf graph. Each list ends in a per-encoder tail and is compared element by element with
 * hand-written lists. Example options fix the rate, cursor, border and size bound, so each of them
 * shows up literally in the expected strings. Two tests run the real ffmpeg from FFmpegPath: one
 * feeds a synthetic picture through the scale graphs, the other checks that libx264 accepts the
 * tail. ScopedDisplay controls DISPLAY, which x11grab reads.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "capture/video.h"
#include "core/process.h"

namespace quorinth::capture {
namespace {

using config::VideoCaptureOptions;
using config::VideoEncoder;
using Args = std::vector<std::string>;

// Built from default options, so the rate fields keep their defaults, which show up as "3M" and
// "4.5M" in the tails. The 30 reappears as max_framerate, -framerate, fps and the -g values, and
// the 720 reappears as the scale bound.
VideoCaptureOptions Example(VideoEncoder encoder) {
  VideoCaptureOptions options;
  options.Encoder = encoder;
  options.FrameRate = 30;
  options.DisplayBorder = 0;
  options.CaptureCursor = 1;
  options.MaxDimension = 720;
  return options;
}

// Appears as hwnd=460 in the gfxcapture graph and as the "-window_id" value for x11grab.
constexpr desktop::WindowHandle kWindow = 460;

// The scaling part of the capture graph, paced (gfxcapture delivers a frame
// only when the window changes) and not (x11grab grabs at its own rate).
const std::string kPacedScaleGraph =
    "scale=min(720\\,iw):min(720\\,ih):force_original_aspect_ratio=decrease,scale=trunc(iw/2)*2:trunc(ih/2)*2,"
    "fps=30,format=yuv420p";
// Has no fps= step, because x11grab is paced by its own -framerate option instead.
const std::string kX11ScaleGraph =
    "scale=min(720\\,iw):min(720\\,ih):force_original_aspect_ratio=decrease,scale=trunc(iw/2)*2:trunc(ih/2)*2,"
    "format=yuv420p";

// Everything from "-c:v" on, per encoder, for the example options.
Args EncoderTail(VideoEncoder encoder) {
  // clang-format off
  switch (encoder) {
    case VideoEncoder::Libx264:
      return {"-c:v", "libx264", "-preset", "ultrafast", "-bsf:v", "h264_mp4toannexb",
              "-b:v", "3M", "-bufsize", "4.5M", "-max_delay", "0", "-bf", "0", "-rc-lookahead", "0",
              "-x264-params", "slices=1:mbtree=0:sync-lookahead=0", "-tune", "zerolatency",
              "-f", "h264", "-"};
    case VideoEncoder::NVENC:
      return {"-c:v", "h264_nvenc", "-rc", "vbr", "-b:v", "3M", "-maxrate", "3M", "-bufsize", "4.5M",
              "-preset", "p1", "-tune", "ull", "-g", "30", "-bf", "0",
              "-f", "h264", "-bsf:v", "h264_mp4toannexb", "-"};
    // Has no -b:v or -bufsize: AMF runs at constant qp, so BitRate and BufSize never reach this
    // list.
    case VideoEncoder::AMF:
      return {"-c:v", "h264_amf", "-usage", "ultralowlatency", "-quality", "speed", "-rc", "cqp",
              "-qp_i", "15", "-qp_p", "15", "-g", "30", "-header_spacing", "0", "-bf", "0",
              "-f", "h264", "-"};
  }
  // clang-format on
  return {};
}

// Takes `head` by value and appends `tail` to that copy.
Args Concat(Args head, const Args& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

TEST(ArgsTest, GfxCaptureListsPerEncoder) {
  const std::string graph =
      "gfxcapture=hwnd=460:max_framerate=30:display_border=0:capture_cursor=1,hwdownload,format=bgra," +
      kPacedScaleGraph;
  for (auto encoder : {VideoEncoder::Libx264, VideoEncoder::NVENC, VideoEncoder::AMF}) {
    SCOPED_TRACE(static_cast<int>(encoder));
    EXPECT_EQ(BuildGfxCaptureArgs(kWindow, Example(encoder)), Concat({"-filter_complex", graph}, EncoderTail(encoder)));
  }
}

// Sets DISPLAY (or removes it, for nullptr) while it lives.
class ScopedDisplay {
 public:
  explicit ScopedDisplay(const char* display) {
    // Saves the old value before changing it; if DISPLAY was unset, previous_ stays empty and the
    // destructor unsets it again.
    if (const char* old = std::getenv("DISPLAY")) previous_ = old;
    if (display != nullptr) {
      ::setenv("DISPLAY", display, 1);
    } else {
      ::unsetenv("DISPLAY");
    }
  }
  ~ScopedDisplay() {
    if (previous_) {
      ::setenv("DISPLAY", previous_->c_str(), 1);
    } else {
      ::unsetenv("DISPLAY");
    }
  }
  ScopedDisplay(const ScopedDisplay&) = delete;
  ScopedDisplay& operator=(const ScopedDisplay&) = delete;

 private:
  std::optional<std::string> previous_;
};

TEST(ArgsTest, X11GrabListsPerEncoder) {
  // Held in an optional so that it can be destroyed mid-test, restoring the original value before
  // the unsetting guard is made.
  std::optional<ScopedDisplay> display(":42");
  for (auto encoder : {VideoEncoder::Libx264, VideoEncoder::NVENC, VideoEncoder::AMF}) {
    SCOPED_TRACE(static_cast<int>(encoder));
    EXPECT_EQ(BuildX11GrabArgs(kWindow, Example(encoder)),
              Concat({"-f", "x11grab", "-window_id", "460", "-framerate", "30", "-draw_mouse", "1", "-show_region", "0",
                      "-i", ":42", "-vf", kX11ScaleGraph},
                     EncoderTail(encoder)));
  }
  display.reset();
  ScopedDisplay none(nullptr);
  const auto args = BuildX11GrabArgs(kWindow, Example(VideoEncoder::Libx264));
  // Index 11 is the value after "-i" (-f, x11grab, -window_id, 460, -framerate, 30, -draw_mouse,
  // 1, -show_region, 0, -i). With DISPLAY unset, the builder falls back to ":0".
  EXPECT_EQ(args[11], ":0");
}

TEST(ArgsTest, RateFieldsLandWhereEachEncoderUsesThem) {
  const VideoCaptureOptions defaults;
  const auto x264 = BuildGfxCaptureArgs(kWindow, defaults);
  ASSERT_GE(x264.size(), 12U);
  // In the default (libx264) list, "3M" follows "-b:v" at index 8 and "4.5M" follows "-bufsize" at
  // index 10, after the two graph entries and four encoder entries.
  EXPECT_EQ(x264[9], "3M");
  EXPECT_EQ(x264[11], "4.5M");

  VideoCaptureOptions nvenc = defaults;
  nvenc.Encoder = VideoEncoder::NVENC;
  nvenc.BitRate = "7M";
  nvenc.FrameRate = 45;
  const auto nvencArgs = BuildGfxCaptureArgs(kWindow, nvenc);
  // NVENC puts BitRate at both -b:v (index 7) and -maxrate (index 9), and FrameRate becomes the
  // GOP length after -g (index 17).
  EXPECT_EQ(nvencArgs[7], "7M");
  EXPECT_EQ(nvencArgs[9], "7M");
  EXPECT_EQ(nvencArgs[17], "45");

  VideoCaptureOptions amf = defaults;
  amf.Encoder = VideoEncoder::AMF;
  VideoCaptureOptions amfOtherRates = amf;
  amfOtherRates.BitRate = "9M";
  amfOtherRates.BufSize = "1k";
  // The AMF lists match for any BitRate and BufSize, since AMF uses neither.
  EXPECT_EQ(BuildGfxCaptureArgs(kWindow, amf), BuildGfxCaptureArgs(kWindow, amfOtherRates));
  EXPECT_EQ(BuildX11GrabArgs(kWindow, amf), BuildX11GrabArgs(kWindow, amfOtherRates));
}

TEST(ArgsTest, UnknownEncoderHasNoArguments) {
  VideoCaptureOptions options;
  // Value 3 lies past the three encoders the switch handles, and every builder gives an empty list
  // for it.
  options.Encoder = static_cast<VideoEncoder>(3);
  EXPECT_TRUE(BuildGfxCaptureArgs(kWindow, options).empty());
  EXPECT_TRUE(BuildX11GrabArgs(kWindow, options).empty());
  EXPECT_EQ(BuildFFmpegArgs(kWindow, options), Args{});
}

// The graph really passes ffmpeg's parser: the picture fits inside the bound
// keeping its aspect ratio and ends with even sides.
TEST(ArgsTest, ScaleGraphFitsAndEvensThePicture) {
  auto ffmpeg = FFmpegPath();
  ASSERT_TRUE(ffmpeg) << ffmpeg.error().Message();
  struct Case {
    std::string source;
    std::string header;  // of the PPM picture ffmpeg writes
  };
  // 800x450 fits to 720x405 (450·720/800), then trunc(405/2)·2 makes 404. 301x201 is already
  // inside the bound and is only evened to 300x200.
  const Case cases[] = {
      {"800x450", "P6\n720 404\n"},  // 720x405, rounded down to even
      {"301x201", "P6\n300 200\n"},  // already inside: only the rounding
  };
  for (const auto& graph : {kPacedScaleGraph, kX11ScaleGraph}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(graph + " on " + c.source);
      auto result = quorinth::Run({}, *ffmpeg,
                                  {"-f", "lavfi", "-i", "color=c=red:size=" + c.source, "-vf", graph, "-frames:v", "1",
                                   "-f", "image2pipe", "-c:v", "ppm", "-"});
      ASSERT_TRUE(result) << result.error().Message();
      ASSERT_TRUE(result->Status.Success()) << result->Status.ToString();
      // Only the PPM header, which carries the size, is compared; the pixel bytes after it are
      // ignored.
      EXPECT_EQ(std::string(result->Stdout.begin(), result->Stdout.begin() + static_cast<long>(c.header.size())),
                c.header);
    }
  }
}

// libx264 accepts every option we give it, and the zero-latency tuning is in
// force (it switches frame threading to sliced threads).
TEST(ArgsTest, X264TakesTheTuningWithoutComplaint) {
  auto ffmpeg = FFmpegPath();
  ASSERT_TRUE(ffmpeg);
  const auto tail = EncoderTail(VideoEncoder::Libx264);
  // The shell first points stderr at the captured pipe and then sends stdout to /dev/null, so
  // Stdout holds ffmpeg's log rather than the stream; the lone "sh" fills $0. Swapping the two
  // redirections would discard the log.
  Args args = {"-c", "exec \"$@\" 2>&1 >/dev/null",  "sh",        *ffmpeg, "-hide_banner", "-f", "lavfi",
               "-i", "testsrc=size=320x240:rate=30", "-frames:v", "3"};
  args.insert(args.end(), tail.begin(), tail.end());
  auto warnings = quorinth::Run({}, "/bin/sh", args);
  ASSERT_TRUE(warnings);
  const std::string text(warnings->Stdout.begin(), warnings->Stdout.end());
  EXPECT_EQ(text.find("Error parsing option"), std::string::npos) << text;

  // "-loglevel error" keeps the log off stdout, and the tail's "-" writes the H.264 stream to
  // Stdout for the search below.
  Args encode = {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=30",
                 "-frames:v",    "1"};
  encode.insert(encode.end(), tail.begin(), tail.end());
  auto stream = quorinth::Run({}, *ffmpeg, encode);
  ASSERT_TRUE(stream);
  const std::string bytes(stream->Stdout.begin(), stream->Stdout.end());
  // x264 writes its settings into the stream.
  EXPECT_NE(bytes.find("sliced_threads=1"), std::string::npos);
  // Comes from the -x264-params "mbtree=0" in the tail.
  EXPECT_NE(bytes.find("mbtree=0"), std::string::npos);
}

}  // namespace
}  // namespace quorinth::capture
