#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "capture/testing.h"
#include "capture/video.h"
#include "core/context.h"
#include "core/log.h"
#include "core/process.h"
#include "support/deadline.h"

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
  // Past the deadline both streams are closed: every read below fails then.
  const testing::Deadline deadline;
  Context windowCtx;
  auto window = ChildProcess::Spawn(windowCtx.Token(), QUORINTH_TEST_WINDOW, {"--geometry", "320x240+10+10"},
                                    SpawnOptions{.PipeStdin = true});
  ASSERT_TRUE(window) << window.error().Message();
  std::stop_callback windowGiveUp(deadline.Token(), [&] { window->Stdout()->Close(); });
  const std::string ready = ReadLine(*window->Stdout());
  ASSERT_EQ(ready.rfind("ready 0x", 0), 0U) << ready;
  const auto hwnd = static_cast<desktop::WindowHandle>(std::stoull(ready.substr(8), nullptr, 16));

  config::VideoCaptureOptions options;  // libx264, with the capture border
  log::Capture logged;
  Context session;
  auto stream = StartWindowVideoCapture(session.Token(), hwnd, options);
  ASSERT_TRUE(stream) << stream.error().Message();
  std::stop_callback streamGiveUp(deadline.Token(), [&] { (*stream)->Close(); });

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
  ASSERT_TRUE(WaitAllChildrenReaped(deadline.Token())) << "a child was never reaped";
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

// An `ffmpeg` that fails its own way tells why: its last lines of standard
// error follow the line that reports its end. One that ends cleanly, or that
// the session's end kills, says nothing.
TEST(LiveCaptureTest, FFmpegFailingOnItsOwnIsLoggedWithItsLastLines) {
  struct Case {
    std::string name;
    std::string script;  // the fake ffmpeg's body
    bool cancel;         // ended by the session once it runs
    std::vector<std::string> logged;
  };
  const Case cases[] = {
      {"encoder missing",
       "echo 'ffmpeg version 5.1' >&2\necho \"Unknown encoder 'h264_nvenc'\" >&2\nexit 1\n",
       false,
       {"FFmpeg ended: exit status 1", "ffmpeg: ffmpeg version 5.1", "ffmpeg: Unknown encoder 'h264_nvenc'"}},
      {"killed by someone else",
       "echo 'about to fall' >&2\nkill -TERM $$\n",
       false,
       {"FFmpeg ended: killed by signal SIGTERM", "ffmpeg: about to fall"}},
      {"clean end", "echo 'all done' >&2\nexit 0\n", false, {}},
      {"session ended", "echo 'still running' >&2\necho started\nexec sleep infinity\n", true, {}},
  };
  const auto dir = std::filesystem::temp_directory_path() / ("live_capture_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto fake = dir / "ffmpeg";
  ScopedFFmpegPath program(fake.string());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(fake) << "#!/bin/sh\n" << c.script;
    std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
    const testing::Deadline deadline;
    log::Capture logged;
    Context session;
    auto stream = StartWindowVideoCapture(session.Token(), 1, config::VideoCaptureOptions{});
    ASSERT_TRUE(stream) << stream.error().Message();
    std::stop_callback giveUp(deadline.Token(), [&] { (*stream)->Close(); });
    if (c.cancel) {
      ASSERT_EQ(ReadLine(**stream), "started");  // cancelled while it runs
      session.Cancel();
    }
    std::vector<std::uint8_t> buffer(4096);
    while ((*stream)->Read(buffer).value_or(0) > 0) {
    }
    (*stream)->Close();
    // The report is made before the child counts as reaped.
    ASSERT_TRUE(WaitAllChildrenReaped(deadline.Token())) << "ffmpeg was never reaped";
    auto lines = logged.Lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front().rfind(fake.string(), 0), 0U) << lines.front();  // the command line
    lines.erase(lines.begin());
    EXPECT_EQ(lines, c.logged);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quorinth::capture
