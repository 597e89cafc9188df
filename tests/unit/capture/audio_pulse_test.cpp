// The capture against a real PulseAudio server: the one scripts/with-desktop
// starts, whose default sink is a null sink that nothing else plays into.

#include <gtest/gtest.h>
#include <pulse/sample.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <numbers>
#include <optional>
#include <ostream>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "capture/audio.h"
#include "core/chan.h"
#include "core/context.h"
#include "core/log.h"
#include "core/process.h"
#include "support/join.h"

namespace quorinth::capture {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPactl = "/usr/bin/pactl";
constexpr const char* kPacat = "/usr/bin/pacat";

using quorinth::testing::Deadline;

// The default sink as the server describes it.
struct Sink {
  std::string description;
  std::string format;  // "s16le", "float32le", ...
  int channels = 0;
  int rate = 0;
};

std::string RunText(std::stop_token token, const std::vector<std::string>& args) {
  auto ran = Run(token, kPactl, args);
  if (!ran || !ran->Status.Success()) return {};
  std::string text(ran->Stdout.begin(), ran->Stdout.end());
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// Nothing when no server answers.
std::optional<Sink> DefaultSink(std::stop_token token) {
  if (::access(kPactl, X_OK) != 0) return std::nullopt;
  const std::string name = RunText(token, {"get-default-sink"});
  if (name.empty()) return std::nullopt;
  const auto sinks = nlohmann::json::parse(RunText(token, {"--format=json", "list", "sinks"}), nullptr, false);
  if (!sinks.is_array()) return std::nullopt;
  for (const auto& sink : sinks) {
    if (sink.value("name", "") != name) continue;
    // "s16le 2ch 44100Hz"
    std::istringstream spec(sink.value("sample_specification", ""));
    Sink found;
    found.description = sink.value("description", "");
    std::string channels;
    std::string rate;
    spec >> found.format >> channels >> rate;
    found.channels = std::atoi(channels.c_str());
    found.rate = std::atoi(rate.c_str());
    return found;
  }
  return std::nullopt;
}

// Interleaved float32 stereo: a sine of `amplitude` on the left, silence on the
// right, with a period of exactly `period` frames.
std::vector<std::uint8_t> LeftTone(int rate, std::chrono::milliseconds length, float amplitude, int period) {
  const auto frames = static_cast<std::size_t>(rate) * static_cast<std::size_t>(length.count()) / 1000;
  std::vector<float> samples(frames * 2, 0.0F);
  for (std::size_t i = 0; i < frames; ++i) {
    const double phase = 2 * std::numbers::pi * static_cast<double>(i % static_cast<std::size_t>(period)) / period;
    samples[2 * i] = amplitude * static_cast<float>(std::sin(phase));
  }
  std::vector<std::uint8_t> bytes(samples.size() * sizeof(float));
  std::memcpy(bytes.data(), samples.data(), bytes.size());
  return bytes;
}

std::vector<std::string> PacatArgs(int rate) {
  return {"--playback", "--raw", "--format=float32le", "--rate=" + std::to_string(rate), "--channels=2",
          "--channel-map=front-left,front-right",
          // Generous, so that a loaded machine does not starve the player.
          "--latency-msec=200"};
}

float Peak(const AudioChunk& chunk) {
  float peak = 0;
  for (float v : chunk) peak = std::max(peak, std::fabs(v));
  return peak;
}

// Takes chunks until the capture closes its queue; the error that ended it
// (kCancelled when the deadline came first).
Error DrainUntilClosed(Chan<AudioChunk>& samples, std::stop_token deadline) {
  for (;;) {
    auto chunk = samples.Recv(deadline);
    if (!chunk) return std::move(chunk.error());
  }
}

class PulseCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto sink = DefaultSink(deadline_.Token());
    if (!sink) GTEST_SKIP() << "no PulseAudio server with a default sink is reachable; run under scripts/with-desktop";
    sink_ = *sink;
  }

  void TearDown() override { EXPECT_TRUE(WaitAudioCapturesEnded(deadline_.Token())) << "a capture thread is left"; }

  Deadline deadline_;
  Sink sink_;
};

TEST_F(PulseCaptureTest, ReportsMonoAtTheSinkRateAndLogsTheDevice) {
  log::Capture logged;
  auto ctx = std::make_shared<Context>(deadline_.Token());
  auto capture = StartAudioCapture(ctx);
  ASSERT_TRUE(capture) << capture.error().Message();

  EXPECT_EQ(capture->Format, (AudioFormat{.Channels = 1, .SampleRate = sink_.rate, .BitsPerSample = 32}));
  const auto tag = static_cast<unsigned>(pa_parse_sample_format(sink_.format.c_str()));
  const std::vector<std::string> deviceLines = {
      "--------",
      "Audio device: " + sink_.description,
      fmt::format("FormatTag: 0x{:x}", tag),
      fmt::format("Bits per sample: {}", pa_sample_size_of_format(static_cast<pa_sample_format_t>(tag)) * 8),
      fmt::format("Rate: {} Hz", sink_.rate),
      fmt::format("Channels: {}", sink_.channels),
      "--------"};
  EXPECT_EQ(logged.Lines(), deviceLines);

  ctx->Cancel();
  EXPECT_TRUE(DrainUntilClosed(*capture->Samples, deadline_.Token()).Is(kClosed));
}

TEST_F(PulseCaptureTest, ATonePlayedIntoTheSinkArrivesMixedToMonoInShortChunks) {
  auto ctx = std::make_shared<Context>(deadline_.Token());
  auto capture = StartAudioCapture(ctx);
  ASSERT_TRUE(capture) << capture.error().Message();
  const int rate = capture->Format.SampleRate;

  // Left only at 0.5: a mean of the two channels peaks at 0.25, where taking one
  // channel or the sum would give 0.5. A period of 100 frames at the reported
  // rate shows the data really is at that rate and in whole frames.
  constexpr int kPeriod = 100;
  // Played until the test is done with it: the thread's end kills the player.
  std::jthread player([rate, tone = LeftTone(rate, 5s, 0.5F, kPeriod)](std::stop_token stop) {
    (void)quorinth::Run(stop, kPacat, PacatArgs(rate), tone);
  });

  // Each chunk is one fragment of about 10 ms; 20 ms leaves room for rounding.
  const auto longestChunk = static_cast<std::size_t>(rate / 50);
  AudioChunk heard;
  bool toneStarted = false;
  while (heard.size() < static_cast<std::size_t>(rate / 5)) {
    auto chunk = capture->Samples->Recv(deadline_.Token());
    ASSERT_TRUE(chunk) << "no tone before " << chunk.error().Message();
    EXPECT_LE(chunk->size(), longestChunk);
    // The chunk where the tone starts holds silence before it.
    if (toneStarted) heard.insert(heard.end(), chunk->begin(), chunk->end());
    toneStarted = toneStarted || Peak(*chunk) > 0.1F;
  }
  player.request_stop();
  ctx->Cancel();

  EXPECT_NEAR(Peak(heard), 0.25F, 0.01F);
  // The usual distance between upward zero crossings is the period; a dropout
  // of the player on a busy machine spoils a few distances, not the median.
  std::vector<std::size_t> distances;
  std::optional<std::size_t> lastCrossing;
  for (std::size_t i = 1; i < heard.size(); ++i) {
    if (heard[i - 1] >= 0 || heard[i] < 0) continue;
    if (lastCrossing) distances.push_back(i - *lastCrossing);
    lastCrossing = i;
  }
  ASSERT_GT(distances.size(), 10U);
  std::nth_element(distances.begin(), distances.begin() + static_cast<std::ptrdiff_t>(distances.size() / 2),
                   distances.end());
  EXPECT_EQ(distances[distances.size() / 2], static_cast<std::size_t>(kPeriod));
  EXPECT_TRUE(DrainUntilClosed(*capture->Samples, deadline_.Token()).Is(kClosed));
}

struct CancelCase {
  std::string name;
  bool keepTaking;  // a reader takes every chunk, or none after the first
};

void PrintTo(const CancelCase& c, std::ostream* out) {
  *out << c.name;
}

class PulseCaptureCancelTest : public PulseCaptureTest, public ::testing::WithParamInterface<CancelCase> {};

TEST_P(PulseCaptureCancelTest, EndingTheContextClosesSamplesAndEndsTheThread) {
  auto ctx = std::make_shared<Context>(deadline_.Token());
  auto capture = StartAudioCapture(ctx);
  ASSERT_TRUE(capture) << capture.error().Message();
  auto& samples = *capture->Samples;

  if (GetParam().keepTaking) {
    Event flowing;
    std::jthread reader([&] {
      int taken = 0;
      while (samples.Recv(deadline_.Token())) {
        if (++taken == 3) flowing.Set();
      }
    });
    ASSERT_TRUE(flowing.Wait(deadline_.Token()));
    ctx->Cancel();
    testing::JoinWithin(reader, deadline_.Token(), "the reader after the capture's end");
  } else {
    ASSERT_TRUE(samples.Recv(deadline_.Token()));
    // Once a short sound has been played out, the monitor has produced more
    // than a fragment that nobody took: the capture now waits to hand it over.
    auto played =
        quorinth::Run(deadline_.Token(), kPacat, PacatArgs(sink_.rate),
                      std::vector<std::uint8_t>(static_cast<std::size_t>(sink_.rate) / 5 * 2 * sizeof(float)));
    ASSERT_TRUE(played && played->Status.Success());
    ctx->Cancel();
  }
  EXPECT_TRUE(DrainUntilClosed(samples, deadline_.Token()).Is(kClosed));
  EXPECT_TRUE(WaitAudioCapturesEnded(deadline_.Token()));
}

INSTANTIATE_TEST_SUITE_P(Cases, PulseCaptureCancelTest,
                         ::testing::Values(CancelCase{"WhileChunksAreTaken", true},
                                           CancelCase{"WithAChunkWaitingToBeTaken", false}),
                         [](const ::testing::TestParamInfo<CancelCase>& tested) { return tested.param.name; });

// Points the capture at another server while it lives.
class ScopedPulseServer {
 public:
  explicit ScopedPulseServer(const std::string& address) {
    if (const char* previous = std::getenv("PULSE_SERVER")) previous_ = previous;
    ::setenv("PULSE_SERVER", address.c_str(), 1);
  }
  ~ScopedPulseServer() {
    if (previous_) {
      ::setenv("PULSE_SERVER", previous_->c_str(), 1);
    } else {
      ::unsetenv("PULSE_SERVER");
    }
  }
  ScopedPulseServer(const ScopedPulseServer&) = delete;
  ScopedPulseServer& operator=(const ScopedPulseServer&) = delete;

 private:
  std::optional<std::string> previous_;
};

struct Fd {
  int fd = -1;
  explicit Fd(int value) : fd(value) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quorinth-audio-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

TEST(PulseCaptureSetupTest, NoServerIsAClearErrorAndNothingIsLeft) {
  TempDir dir;
  ASSERT_FALSE(dir.Path().empty());
  ScopedPulseServer nowhere("unix:" + (dir.Path() / "nobody-listens").string());
  Deadline deadline;

  auto capture = StartAudioCapture(std::make_shared<Context>(deadline.Token()));
  ASSERT_FALSE(capture);
  EXPECT_EQ(capture.error().Message(), "could not connect to the PulseAudio server: Connection refused");
  EXPECT_TRUE(WaitAudioCapturesEnded(deadline.Token()));
}

TEST(PulseCaptureSetupTest, EndingTheContextWhileTheServerIsSilentEndsTheStart) {
  // A server that accepts the connection and never answers: the capture waits
  // in its main loop with nothing to wake it but the context.
  TempDir dir;
  ASSERT_FALSE(dir.Path().empty());
  const std::string socketPath = (dir.Path() / "silent").string();
  const Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_GE(listener.fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(socketPath.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
  ASSERT_EQ(::bind(listener.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener.fd, 1), 0);
  ScopedPulseServer silent("unix:" + socketPath);

  Deadline deadline;
  auto ctx = std::make_shared<Context>(deadline.Token());
  Chan<Result<AudioCapture>> started;
  std::jthread starter([&] { (void)started.Send(deadline.Token(), StartAudioCapture(ctx)); });

  std::stop_callback unblockAccept(deadline.Token(), [fd = listener.fd] { ::shutdown(fd, SHUT_RDWR); });
  const Fd connection(::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_GE(connection.fd, 0) << "the capture never connected";
  // Its first packet (a 20-byte header and the authentication request) is out:
  // from here on the capture has nothing to do but wait for our reply.
  std::stop_callback unblockRead(deadline.Token(), [fd = connection.fd] { ::shutdown(fd, SHUT_RDWR); });
  std::size_t received = 0;
  char buffer[256];
  while (received < 20) {
    const ssize_t n = ::read(connection.fd, buffer, sizeof buffer);
    ASSERT_GT(n, 0) << "the capture sent no request";
    received += static_cast<std::size_t>(n);
  }
  ctx->Cancel();

  auto result = started.Recv(deadline.Token());
  ASSERT_TRUE(result) << "the start did not return once the context ended";
  ASSERT_FALSE(*result);
  EXPECT_TRUE(result->error().Is(kCancelled)) << result->error().Message();
  EXPECT_TRUE(WaitAudioCapturesEnded(deadline.Token()));
}

}  // namespace
}  // namespace quorinth::capture
