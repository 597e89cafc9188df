#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cerrno>
#include <set>
#include <string>
#include <vector>

#include "capture/testing.h"
#include "capture/video.h"
#include "core/context.h"
#include "core/log.h"
#include "core/process.h"

namespace quorinth::capture {
namespace {

// Reads until `stream` has produced a whole line.
std::string ReadLine(ReadStream& stream) {
  std::string line;
  std::uint8_t c = 0;
  while (stream.Read({&c, 1}).value_or(0) == 1 && c != '\n') line += static_cast<char>(c);
  return line;
}

// The NAL unit types that follow a start code in `bytes`.
std::set<int> NalTypes(const std::vector<std::uint8_t>& bytes) {
  std::set<int> types;
  for (std::size_t i = 0; i + 3 < bytes.size(); ++i) {
    if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1) types.insert(bytes[i + 3] & 0x1f);
  }
  return types;
}

TEST(LiveCaptureTest, StreamsTheWindowAsH264UntilCancelled) {
  Context windowCtx;
  auto window = ChildProcess::Spawn(windowCtx.Token(), QUORINTH_TEST_WINDOW, {"--geometry", "320x240+10+10"},
                                    SpawnOptions{.PipeStdin = true});
  ASSERT_TRUE(window) << window.error().Message();
  const std::string ready = ReadLine(*window->Stdout());
  ASSERT_EQ(ready.rfind("ready 0x", 0), 0U) << ready;
  const auto hwnd = static_cast<desktop::WindowHandle>(std::stoull(ready.substr(8), nullptr, 16));

  config::VideoCaptureOptions options;  // libx264, with the capture border
  log::Capture logged;
  Context session;
  auto stream = StartWindowVideoCapture(session.Token(), hwnd, options);
  ASSERT_TRUE(stream) << stream.error().Message();

  // The command line is logged as run, the graph's backslashes single.
  std::string expected = FFmpegPath().value();
  for (const auto& arg : BuildFFmpegArgs(hwnd, options)) expected += " " + arg;
  EXPECT_EQ(logged.Lines(), std::vector<std::string>{expected});
  EXPECT_NE(expected.find("min(1280\\,iw)"), std::string::npos);

  std::vector<std::uint8_t> bytes;
  std::vector<std::uint8_t> buffer(64 * 1024);
  const std::set<int> wanted = {7, 8, 5};  // SPS, PPS, IDR slice
  for (;;) {
    auto n = (*stream)->Read(buffer);
    ASSERT_TRUE(n) << n.error().Message();
    ASSERT_GT(*n, 0U) << "ffmpeg ended before the first key frame";
    bytes.insert(bytes.end(), buffer.begin(), buffer.begin() + static_cast<long>(*n));
    const auto types = NalTypes(bytes);
    if (std::includes(types.begin(), types.end(), wanted.begin(), wanted.end())) break;
  }
  const std::vector<std::uint8_t> startCode = {0, 0, 0, 1};
  EXPECT_TRUE(std::equal(startCode.begin(), startCode.end(), bytes.begin()));

  // The end of the session kills the child: its output ends.
  session.Cancel();
  for (;;) {
    auto n = (*stream)->Read(buffer);
    if (!n || *n == 0) break;
  }
  (*stream)->Close();
  windowCtx.Cancel();
  ASSERT_TRUE(WaitAllChildrenReaped());
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(LiveCaptureTest, MissingFFmpegIsASpawnError) {
  ScopedFFmpegPath missing("/nonexistent/ffmpeg");
  auto stream = StartWindowVideoCapture({}, 1, config::VideoCaptureOptions{});
  ASSERT_FALSE(stream);
  EXPECT_NE(stream.error().Message().find("/nonexistent/ffmpeg"), std::string::npos) << stream.error().Message();
}

}  // namespace
}  // namespace quorinth::capture
