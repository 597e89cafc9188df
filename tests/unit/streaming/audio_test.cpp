/*
 * Tests StreamToAudioTrack: float chunks are sent over a Chan to the stream's task, which frames
 * them in 20 ms, converts the rate where needed, encodes with Opus and writes each packet to a
 * FakeTrack that records it. The AudioStreamTest fixture is used in order: Start, then Feed or
 * FeedSizes, then Finish. Finish closes the channel and joins the task before the recorded samples
 * are inspected. The tables cover framing arithmetic, decoded sound, each way a stream ends with
 * its encoder released, and start failures that log nothing.
 */
#include "networking/streaming/audio.h"

#include <gtest/gtest.h>
#include <opus.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "core/chan.h"
#include "core/context.h"
#include "core/dynlib.h"
#include "core/log.h"
#include "support/join.h"

namespace quorinth::streaming {
namespace {

using namespace std::chrono_literals;

// What FakeTrack keeps of one written sample; the bytes are copied out of the sample.
struct Written {
  std::vector<std::uint8_t> data;
  std::chrono::nanoseconds duration;
  std::optional<std::chrono::steady_clock::time_point> timestamp;
};

// Records samples from the audio task's thread under a mutex, while the test reads them from its
// own thread. After Refuse, each write still counts as an attempt but fails with kClosed and is
// not kept.
class FakeTrack : public rtc::SampleTrack {
 public:
  Status WriteSample(const rtc::Sample& sample) override {
    std::lock_guard lock(mu_);
    ++attempts_;
    if (refuse_) return Fail(kClosed, "the peer connection is closed");
    samples_.push_back({{sample.Data.begin(), sample.Data.end()}, sample.Duration, sample.Timestamp});
    return {};
  }
  void OnKeyFrameRequest(std::function<void()>) override {}

  void Refuse() {
    std::lock_guard lock(mu_);
    refuse_ = true;
  }
  std::vector<Written> Samples() {
    std::lock_guard lock(mu_);
    return samples_;
  }
  int Attempts() {
    std::lock_guard lock(mu_);
    return attempts_;
  }

 private:
  std::mutex mu_;
  std::vector<Written> samples_;
  int attempts_ = 0;
  bool refuse_ = false;
};

// A tone sweeping from 300 Hz to 3 kHz over `seconds`, sampled at `rate`: it
// has one best alignment with a copy of itself, unlike a steady tone.
std::vector<float> Sweep(int rate, double seconds) {
  const auto count = static_cast<std::size_t>(std::lround(rate * seconds));
  std::vector<float> out(count);
  constexpr double kFrom = 300, kTo = 3000;
  for (std::size_t i = 0; i < count; ++i) {
    const double t = static_cast<double>(i) / rate;
    // The phase is the integral of a frequency that rises linearly from kFrom at t = 0 to kTo at t
    // = seconds. Halfway through a one-second sweep the frequency is 300 + 2700 × 0.5 = 1650 Hz.
    const double phase = 2 * std::numbers::pi * (kFrom * t + (kTo - kFrom) * t * t / (2 * seconds));
    out[i] = static_cast<float>(0.5 * std::sin(phase));
  }
  return out;
}

// Decodes each packet as mono at rate into a 20 ms buffer (960 samples at 48 kHz) and expects
// exactly that many per packet. A failed decode adds nothing, so the correlation check then sees a
// shorter signal.
std::vector<float> Decode(const std::vector<Written>& packets, int rate) {
  int code = 0;
  OpusDecoder* decoder = opus_decoder_create(rate, 1, &code);
  EXPECT_EQ(code, OPUS_OK);
  std::vector<float> out;
  std::vector<float> frame(static_cast<std::size_t>(rate / 50));
  for (const auto& packet : packets) {
    const int n = opus_decode_float(decoder, packet.data.data(), static_cast<opus_int32>(packet.data.size()),
                                    frame.data(), static_cast<int>(frame.size()), 0);
    EXPECT_EQ(n, rate / 50);
    if (n > 0) out.insert(out.end(), frame.begin(), frame.begin() + n);
  }
  opus_decoder_destroy(decoder);
  return out;
}

// The highest normalised correlation of a window of `reference` with `got`
// delayed by 0 to `maxLag` samples.
double BestCorrelation(const std::vector<float>& reference, const std::vector<float>& got, std::size_t start,
                       std::size_t length, std::size_t maxLag) {
  // A window plus lag that would run past either signal gives 0, so a decode too short for the
  // check fails the > 0.9 test.
  if (start + length > reference.size() || start + length + maxLag > got.size()) return 0;
  double best = 0;
  for (std::size_t lag = 0; lag <= maxLag; ++lag) {
    double dot = 0, refEnergy = 0, gotEnergy = 0;
    for (std::size_t i = start; i < start + length; ++i) {
      const double r = reference[i], g = got[i + lag];
      dot += r * g;
      refEnergy += r * r;
      gotEnergy += g * g;
    }
    // This is the cosine of the two windows, 1 for the same shape at any positive gain. A window
    // with no energy is skipped rather than divided by zero.
    if (refEnergy > 0 && gotEnergy > 0) best = std::max(best, dot / std::sqrt(refEnergy * gotEnergy));
  }
  return best;
}

class AudioStreamTest : public ::testing::Test {
 protected:
  // Builds a capture of 32-bit samples at rate, fed from samples, and starts the stream under the
  // session's token, so session.Cancel stops its task.
  Result<AudioStream> Start(int rate, AudioStreamOptions options = {}, int channels = 1) {
    capture::AudioCapture capture{.Format = {.Channels = channels, .SampleRate = rate, .BitsPerSample = 32},
                                  .Samples = samples};
    return StreamToAudioTrack(session.Token(), capture, track, options);
  }

  // Hands `audio` over in chunks of `chunk` samples; each Send returns once the
  // task has taken that chunk.
  void Feed(const std::vector<float>& audio, std::size_t chunk) {
    for (std::size_t at = 0; at < audio.size(); at += chunk) {
      const auto end = audio.begin() + static_cast<std::ptrdiff_t>(std::min(audio.size(), at + chunk));
      // The last chunk may be shorter: one second at 44100 in chunks of 441 splits evenly into
      // 100, but 48000 in chunks of 2500 ends with 500.
      ASSERT_TRUE(
          samples->Send(deadline.Token(), capture::AudioChunk(audio.begin() + static_cast<std::ptrdiff_t>(at), end)))
          << "the task stopped taking chunks";
    }
  }
  void FeedSizes(const std::vector<std::size_t>& sizes) {
    for (std::size_t size : sizes) {
      ASSERT_TRUE(samples->Send(deadline.Token(), capture::AudioChunk(size, 0.25f)))
          << "the task stopped taking chunks";
    }
  }

  // Ends the capture and waits until the task has dealt with every chunk.
  void Finish(const std::shared_ptr<Chan<capture::AudioChunk>>& queue, AudioStream& stream) {
    // Closing the channel marks the capture's end. The join is bounded by the deadline, so a task
    // that never stops fails the test instead of hanging it.
    queue->Close();
    quorinth::testing::JoinWithin(stream.Task, deadline.Token(), "the audio task after the capture's end");
  }

  const quorinth::testing::Deadline deadline;
  // Collects log lines; most cases expect none, and the failure cases expect one exact line.
  log::Capture logs;
  Context session;
  std::shared_ptr<Chan<capture::AudioChunk>> samples = std::make_shared<Chan<capture::AudioChunk>>();
  std::shared_ptr<FakeTrack> track = std::make_shared<FakeTrack>();
};

struct FramingCase {
  std::string name;
  int rate;
  std::vector<std::size_t> chunks;
  std::size_t packets;
};

void PrintTo(const FramingCase& test, std::ostream* out) {
  *out << test.name;
}

class AudioFraming : public AudioStreamTest, public ::testing::WithParamInterface<FramingCase> {};

TEST_P(AudioFraming, WritesOnePacketPerFullFrame) {
  const FramingCase& test = GetParam();
  auto stream = Start(test.rate);
  ASSERT_TRUE(stream) << stream.error().Message();
  FeedSizes(test.chunks);
  Finish(samples, *stream);

  // Read only after Finish joined the task, so no more samples can arrive.
  const auto written = track->Samples();
  ASSERT_EQ(written.size(), test.packets);
  for (const auto& packet : written) {
    EXPECT_EQ(packet.duration, 20ms);
    // The track's running clock times audio.
    EXPECT_FALSE(packet.timestamp);
    // Each packet holds exactly 20 ms at the encoder's rate.
    EXPECT_EQ(opus_packet_get_nb_samples(packet.data.data(), static_cast<opus_int32>(packet.data.size()), test.rate),
              test.rate / 50);
  }
  EXPECT_TRUE(logs.Lines().empty());
}

// A frame is rate / 50 samples. At 16 kHz, 740 + 220 = 960 makes three frames of 320. At 8 kHz,
// 340 makes two frames of 160 with 20 held. At 24 kHz, 720 makes one frame of 480 with 240 held.
INSTANTIATE_TEST_SUITE_P(Cases, AudioFraming,
                         ::testing::Values(FramingCase{"HalfAFrameWaits", 48000, {480}, 0},
                                           FramingCase{"TwoHalvesMakeOnePacket", 48000, {480, 480}, 1},
                                           // 3000 = 3 x 960 + 120: the 120 left over need 840 more.
                                           FramingCase{"ThreeFramesInOneChunkLeave120", 48000, {3000, 839}, 3},
                                           FramingCase{"The120LeftOverStartTheNextFrame", 48000, {3000, 840}, 4},
                                           FramingCase{"FramesOf320At16k", 16000, {740, 220}, 3},
                                           FramingCase{"FramesOf160At8k", 8000, {80, 80, 80, 100}, 2},
                                           FramingCase{"FramesOf240At12k", 12000, {720}, 3},
                                           FramingCase{"FramesOf480At24k", 24000, {240, 240, 240}, 1},
                                           FramingCase{"EmptyChunksChangeNothing", 48000, {0, 960, 0}, 1}),
                         [](const ::testing::TestParamInfo<FramingCase>& test) { return test.param.name; });

struct SoundCase {
  int captureRate;
  std::size_t chunk;
  int encodingRate;
  std::size_t fewestPackets;
};

void PrintTo(const SoundCase& test, std::ostream* out) {
  *out << test.captureRate << " Hz in chunks of " << test.chunk;
}

class AudioSound : public AudioStreamTest, public ::testing::WithParamInterface<SoundCase> {};

// One second of a sweep at the capture's rate comes out as 50 packets (fewer
// by the converter's delay) that decode to the same sweep at the encoder's
// rate: a converter set for another input rate would change both the count
// and the pitch.
TEST_P(AudioSound, DecodesToTheCapturedSound) {
  const SoundCase& test = GetParam();
  auto stream = Start(test.captureRate);
  ASSERT_TRUE(stream) << stream.error().Message();
  Feed(Sweep(test.captureRate, 1.0), test.chunk);
  Finish(samples, *stream);

  const auto written = track->Samples();
  EXPECT_GE(written.size(), test.fewestPackets);
  EXPECT_LE(written.size(), 50u);
  // Decoded at the encoder's rate, and the reference sweep is regenerated at that rate, so a wrong
  // conversion ratio shifts the pitch and lowers the correlation.
  const auto decoded = Decode(written, test.encodingRate);
  const auto rate = static_cast<std::size_t>(test.encodingRate);
  // From 100 ms on for 250 ms; codec and converter delay stay within 50 ms.
  EXPECT_GT(BestCorrelation(Sweep(test.encodingRate, 1.0), decoded, rate / 10, rate / 4, rate / 20), 0.9);
  EXPECT_TRUE(logs.Lines().empty());
}

// Captures at 48000 and 16000 are encoded at their own rate and must give all 50 packets. Captures
// at 44100, 96000 and 32000 are converted to 48000 and may give as few as 48. Every chunk size
// except 2500 is 10 ms, e.g. 441 at 44100.
INSTANTIATE_TEST_SUITE_P(Rates, AudioSound,
                         ::testing::Values(SoundCase{48000, 480, 48000, 50},
                                           // Several frames and a rest per chunk.
                                           SoundCase{48000, 2500, 48000, 50}, SoundCase{16000, 160, 16000, 50},
                                           SoundCase{44100, 441, 48000, 48}, SoundCase{96000, 960, 48000, 48},
                                           SoundCase{32000, 320, 48000, 48}),
                         [](const ::testing::TestParamInfo<SoundCase>& test) {
                           return std::to_string(test.param.captureRate) + "HzInChunksOf" +
                                  std::to_string(test.param.chunk);
                         });

// The test build's stand-in for libopus (fake_opus.cpp), beside the test.
class FakeOpus {
 public:
  static constexpr const char* kFileName = "libquorinth_fake_opus.so";

  // Loads the library by file name and looks up its two control functions; a missing library or
  // symbol leaves a pointer null, which Loaded reports. The countdown is then set to -1, meaning
  // never fail, so each case starts with encoding working.
  FakeOpus() : library_(DynamicLibrary::Load(kFileName)) {
    if (!library_) return;
    if (auto live = library_->Symbol("fake_opus_live_encoders")) live_ = reinterpret_cast<int (*)()>(*live);
    if (auto fail = library_->Symbol("fake_opus_fail_encodes_after")) {
      failAfter_ = reinterpret_cast<void (*)(int)>(*fail);
    }
    if (failAfter_) failAfter_(-1);
  }
  [[nodiscard]] bool Loaded() const { return library_ && live_ && failAfter_; }
  int LiveEncoders() const { return live_(); }
  void FailEncodesAfter(int count) const { failAfter_(count); }

  // Given to the stream as its codec; it is opened from the same file whose counters the two
  // controls read.
  opus::Library codec{kFileName};

 private:
  Result<DynamicLibrary> library_;
  int (*live_)() = nullptr;
  void (*failAfter_)(int) = nullptr;
};

enum class Ending { CancelSession, CloseCapture, DropStream, RefuseSample, FailEncoding };

// writeAttempts is how many calls the track's WriteSample must have seen; logLine is the single
// expected log line.
struct EndingCase {
  std::string name;
  Ending ending;
  int writeAttempts;
  std::string logLine;  // empty: none
};

void PrintTo(const EndingCase& test, std::ostream* out) {
  *out << test.name;
}

class AudioEnding : public AudioStreamTest, public ::testing::WithParamInterface<EndingCase> {};

TEST_P(AudioEnding, StopsAndReleasesTheEncoder) {
  const EndingCase& test = GetParam();
  FakeOpus fake;
  ASSERT_TRUE(fake.Loaded());
  // With a count of 0 the first encode returns -3, which shows up in the expected log line.
  if (test.ending == Ending::FailEncoding) fake.FailEncodesAfter(0);
  if (test.ending == Ending::RefuseSample) track->Refuse();

  auto stream = Start(48000, {.codec = &fake.codec});
  ASSERT_TRUE(stream) << stream.error().Message();
  // Starting creates exactly one encoder before any sample is fed.
  EXPECT_EQ(fake.LiveEncoders(), 1);

  switch (test.ending) {
    case Ending::CancelSession:
      FeedSizes({480});  // half a frame, dropped at the end
      session.Cancel();
      quorinth::testing::JoinWithin(stream->Task, deadline.Token(), "the audio task after the session's end");
      break;
    case Ending::CloseCapture:
      FeedSizes({480});
      Finish(samples, *stream);
      break;
    case Ending::DropStream:
      FeedSizes({480});
      {
        // Dropped on a thread of its own, so a drop that never returns fails the test.
        std::jthread dropper([owned = std::move(*stream)]() mutable { AudioStream dropped = std::move(owned); });
        quorinth::testing::JoinWithin(dropper, deadline.Token(), "dropping the audio stream");
      }
      break;
    case Ending::RefuseSample:
    case Ending::FailEncoding:
      // The task ends on its own after this frame.
      FeedSizes({960});
      quorinth::testing::JoinWithin(stream->Task, deadline.Token(), "the audio task after its failure");
      break;
  }
  // Every ending, including a drop on another thread, must destroy the encoder. Attempts stay 0
  // except when the track refuses: half a frame never reaches the track, and a failed encode
  // writes nothing.
  EXPECT_EQ(fake.LiveEncoders(), 0);
  EXPECT_EQ(track->Attempts(), test.writeAttempts);
  if (test.logLine.empty()) {
    EXPECT_TRUE(logs.Lines().empty());
  } else {
    EXPECT_EQ(logs.Lines(), std::vector<std::string>{test.logLine});
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, AudioEnding,
                         ::testing::Values(EndingCase{"SessionCancelled", Ending::CancelSession, 0, ""},
                                           EndingCase{"CaptureClosed", Ending::CloseCapture, 0, ""},
                                           EndingCase{"OwnerDropsTheStream", Ending::DropStream, 0, ""},
                                           EndingCase{"TrackRefusesASample", Ending::RefuseSample, 1,
                                                      "Error writing audio sample: the peer connection is closed"},
                                           EndingCase{"EncodingFails", Ending::FailEncoding, 0,
                                                      "Error encoding audio: opus: error code -3"}),
                         [](const ::testing::TestParamInfo<EndingCase>& test) { return test.param.name; });

struct StartCase {
  std::string name;
  int rate;
  int channels;
  std::string libraryFile;  // empty: the real libopus
  std::string wantPrefix;
};

void PrintTo(const StartCase& test, std::ostream* out) {
  *out << test.name;
}

class AudioStart : public AudioStreamTest, public ::testing::WithParamInterface<StartCase> {};

TEST_P(AudioStart, FailsWithNothingStarted) {
  const StartCase& test = GetParam();
  std::optional<opus::Library> library;
  AudioStreamOptions options;
  // The library lives in the optional until the test ends, so the pointer in options stays valid
  // through Start.
  if (!test.libraryFile.empty()) options.codec = &library.emplace(test.libraryFile);
  auto stream = Start(test.rate, options, test.channels);
  ASSERT_FALSE(stream);
  // rfind from position 0 can only match at the start, so this checks that the message begins with
  // wantPrefix.
  EXPECT_EQ(stream.error().Message().rfind(test.wantPrefix, 0), 0u) << stream.error().Message();
  EXPECT_TRUE(logs.Lines().empty());
}

// Rows fail at different steps: a library that cannot load, with or without a rate conversion in
// front; a library without opus_encoder_create; zero channels refused by the real encoder; and a
// capture rate of 0 refused by the converter. That last row is the only one whose message is not
// the encoder's.
INSTANTIATE_TEST_SUITE_P(
    Cases, AudioStart,
    ::testing::Values(StartCase{"NoOpusLibrary", 48000, 1, "libquorinth-missing.so.0",
                                "failed to create opus encoder: could not load libquorinth-missing.so.0"},
                      StartCase{"NoOpusLibraryBehindAConverter", 44100, 1, "libquorinth-missing.so.0",
                                "failed to create opus encoder: could not load libquorinth-missing.so.0"},
                      StartCase{"LibraryWithoutTheEncoder", 48000, 1, "libm.so.6",
                                "failed to create opus encoder: symbol opus_encoder_create not found"},
                      StartCase{"EncoderRefusesTheFormat", 48000, 0, "",
                                "failed to create opus encoder: OPUS_BAD_ARG: opus_encoder_create(48000, 0, 2049)"},
                      StartCase{"ConverterRefusesTheRate", 0, 1, "",
                                "Failed to create resampler: I/O ratio out-of-range\n"}),
    [](const ::testing::TestParamInfo<StartCase>& test) { return test.param.name; });

}  // namespace
}  // namespace quorinth::streaming
