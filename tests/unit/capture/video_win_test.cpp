#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "capture/testing.h"
#include "capture/video.h"
#include "core/context.h"
#include "core/dynlib.h"
#include "core/log.h"
#include "core/process.h"
#include "fake_ffmpeg_stream.h"
#include "support/deadline.h"

// The capture's child on Windows, with a stand-in for ffmpeg.exe that writes a
// known H.264 stream (fake_ffmpeg_win.cpp), built beside this test.

namespace quorinth::capture {
namespace {

namespace fs = std::filesystem;

fs::path TestDir() {
  return ExecutableDir().value();
}

std::string FakeFFmpeg() {
  return (TestDir() / QUORINTH_FAKE_FFMPEG_NAME).string();
}

// Reads until `stream` has given `size` bytes, or ended or failed first.
std::vector<std::uint8_t> Read(ReadStream& stream, std::size_t size) {
  std::vector<std::uint8_t> bytes;
  std::vector<std::uint8_t> buffer(4096);
  while (bytes.size() < size) {
    const Result<std::size_t> n = stream.Read(buffer);
    if (!n || *n == 0) break;
    bytes.insert(bytes.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  return bytes;
}

// Everything up to the end of `stream`.
std::vector<std::uint8_t> ReadToEnd(ReadStream& stream) {
  return Read(stream, SIZE_MAX);
}

// "ffmpeg_args.json" beside the executable while it lives.
class OverrideFile {
 public:
  explicit OverrideFile(const std::string& json) { std::ofstream(path_) << json; }
  ~OverrideFile() { fs::remove(path_); }
  OverrideFile(const OverrideFile&) = delete;
  OverrideFile& operator=(const OverrideFile&) = delete;

 private:
  fs::path path_ = TestDir() / "ffmpeg_args.json";
};

TEST(VideoCaptureWinTest, StreamsWhatFFmpegWritesUntilTheSessionEnds) {
  ScopedFFmpegPath program(FakeFFmpeg());
  const quorinth::testing::Deadline deadline;  // past it the stream is closed: reads end
  log::Capture logged;
  Context session;
  const config::VideoCaptureOptions options;
  auto stream = StartWindowVideoCapture(session.Token(), 0x1a2b, options);
  ASSERT_TRUE(stream) << stream.error().Message();
  std::stop_callback giveUp(deadline.Token(), [&] { (*stream)->Close(); });

  // The command line as run, unquoted (the fake checked the graph arrived whole).
  std::string commandLine = FakeFFmpeg();
  for (const auto& arg : BuildFFmpegArgs(0x1a2b, options)) commandLine += " " + arg;
  EXPECT_EQ(logged.Lines(), std::vector<std::string>{commandLine});

  // Every unit, in order, each after a start code.
  std::vector<std::uint8_t> expected;
  for (const auto& unit : testing::FakeStream()) {
    expected.insert(expected.end(), {0, 0, 0, 1});
    expected.insert(expected.end(), unit.begin(), unit.end());
  }
  EXPECT_EQ(Read(**stream, expected.size()), expected);

  // The session's end kills the child: its output ends, nothing is left
  // running, and an end we caused is not reported.
  session.Cancel();
  EXPECT_EQ(ReadToEnd(**stream), std::vector<std::uint8_t>{});
  (*stream)->Close();
  ASSERT_TRUE(WaitAllChildrenReaped(deadline.Token())) << "ffmpeg was never reaped";
  EXPECT_EQ(logged.Lines(), std::vector<std::string>{commandLine});
}

// The override file beside the executable replaces every argument; an ffmpeg
// that fails on its own is reported with its last words, a clean end is not.
TEST(VideoCaptureWinTest, OverriddenArgumentsAndFFmpegsOwnEnd) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> logged;  // after the command line
  };
  const Case cases[] = {
      {"encoder missing",
       {"complain", "1", "ffmpeg version 5.1", "Unknown encoder 'h264_nvenc'"},
       {"FFmpeg ended: exit status 1", "ffmpeg: ffmpeg version 5.1", "ffmpeg: Unknown encoder 'h264_nvenc'"}},
      {"clean end", {"complain", "0", "all done"}, {}},
  };
  ScopedFFmpegPath program(FakeFFmpeg());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string json = "[";
    std::string commandLine = FakeFFmpeg();
    for (const auto& arg : c.args) {
      json += (json.size() > 1 ? ",\"" : "\"") + arg + "\"";
      commandLine += " " + arg;
    }
    const OverrideFile file(json + "]");
    const quorinth::testing::Deadline deadline;
    log::Capture logged;
    auto stream = StartWindowVideoCapture({}, 0x1a2b, config::VideoCaptureOptions{});
    ASSERT_TRUE(stream) << stream.error().Message();
    std::stop_callback giveUp(deadline.Token(), [&] { (*stream)->Close(); });
    EXPECT_EQ(ReadToEnd(**stream), std::vector<std::uint8_t>{});
    (*stream)->Close();
    // The report is made before the child counts as reaped.
    ASSERT_TRUE(WaitAllChildrenReaped(deadline.Token())) << "ffmpeg was never reaped";
    std::vector<std::string> expected = {commandLine};
    expected.insert(expected.end(), c.logged.begin(), c.logged.end());
    EXPECT_EQ(logged.Lines(), expected);
  }
}

TEST(VideoCaptureWinTest, MissingFFmpegIsAStartErrorNamingIt) {
  // Only the ffmpeg.exe beside the executable is ever run; there is none here.
  const std::string beside = (TestDir() / "ffmpeg.exe").string();
  ASSERT_FALSE(fs::exists(beside));
  EXPECT_EQ(FFmpegPath().value_or(""), beside);
  auto stream = StartWindowVideoCapture({}, 0x1a2b, config::VideoCaptureOptions{});
  ASSERT_FALSE(stream);
  const std::string& message = stream.error().Message();
  EXPECT_TRUE(message.starts_with("could not start " + beside + ": ")) << message;
  EXPECT_NE(message.find("(Windows error 2)"), std::string::npos) << message;  // ERROR_FILE_NOT_FOUND
}

}  // namespace
}  // namespace quorinth::capture
