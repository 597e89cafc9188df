/*
 * Tests the Opus binding in four ways: a sine tone at each Opus rate goes round trip through the
 * binding's encoder and libopus' own decoder, bad calls must return exact error texts, the library
 * loader must fail for a missing file or a library without the functions, and several threads make
 * their first calls at once. Helpers make a tone and measure its level and pitch. Outcome turns
 * any Result into a Status, so that the error cases share one type. Encoders are freed through
 * Destroy via EncoderPtr, and decoders through opus_decoder_destroy.
 */
#include "opus/opus.h"

#include <gtest/gtest.h>
#include <opus.h>

#include <array>
#include <cmath>
#include <functional>
#include <latch>
#include <memory>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

namespace quorinth::opus {
namespace {

// Lets unique_ptr free the binding's encoder on every exit path, including a failed ASSERT that
// returns early.
struct EncoderRelease {
  void operator()(Encoder* encoder) const { Destroy(encoder); }
};
using EncoderPtr = std::unique_ptr<Encoder, EncoderRelease>;

struct DecoderRelease {
  void operator()(OpusDecoder* decoder) const { opus_decoder_destroy(decoder); }
};

// Each sample is amplitude times sin(2π·hz·i/rate); at 48000 Hz a 1000 Hz tone repeats every 48
// samples.
std::vector<float> Sine(int rate, double hz, double amplitude, int count) {
  std::vector<float> out(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    out[static_cast<std::size_t>(i)] =
        static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * hz * i / static_cast<double>(rate)));
  }
  return out;
}

double Rms(std::span<const float> samples) {
  double sum = 0;
  // Squares are summed in double; for a sine of amplitude 0.5 the result is about 0.5/√2 ≈ 0.354.
  for (float s : samples) sum += static_cast<double>(s) * s;
  return std::sqrt(sum / static_cast<double>(samples.size()));
}

// The tone's frequency from its rising zero crossings.
double Frequency(std::span<const float> samples, int rate) {
  int rising = 0;
  // A crossing counts when a negative sample is followed by one at or above zero. A 1000 Hz tone
  // over the 43200 settled samples at 48000 Hz crosses about 900 times: 900·48000/43200 = 1000.
  for (std::size_t i = 1; i < samples.size(); ++i) rising += samples[i - 1] < 0 && samples[i] >= 0;
  return rising * static_cast<double>(rate) / static_cast<double>(samples.size());
}

// A status that keeps only whether the call failed and why.
template <typename T>
Status Outcome(Result<T> result) {
  // A successful encoder is destroyed at once, so cases that only test creation leak nothing.
  if (!result) return Fail(std::move(result.error()));
  if constexpr (std::is_same_v<T, Encoder*>) Destroy(*result);
  return {};
}

template <typename T>
std::string CaseName(const ::testing::TestParamInfo<T>& test) {
  return test.param.name;
}

class SineRoundTrip : public ::testing::TestWithParam<int> {};

TEST_P(SineRoundTrip, DecodesBackAtTheInputLevelAndPitch) {
  const int rate = GetParam();
  // Frames are 20 ms, rate/50: 960 samples at 48000 Hz and 160 at 8000.
  const int frame = rate / 50;
  auto created = CreateEncoder(rate, 1, kApplicationAudio);
  ASSERT_TRUE(created) << created.error().Message();
  EncoderPtr encoder(*created);
  int code = 0;
  // The packets are decoded by libopus directly, not by the binding, so the binding's output is
  // checked against the library's own decoder.
  std::unique_ptr<OpusDecoder, DecoderRelease> decoder(opus_decoder_create(rate, 1, &code));
  ASSERT_EQ(code, OPUS_OK);

  const std::vector<float> input = Sine(rate, 1000, 0.5, rate);  // one second
  std::vector<float> decoded;
  std::array<std::uint8_t, 1500> packet{};
  std::vector<float> frameOut(static_cast<std::size_t>(frame));
  // Only whole frames are encoded; every rate here is a multiple of 50, so one second splits into
  // exactly 50 frames.
  for (std::size_t at = 0; at + static_cast<std::size_t>(frame) <= input.size();
       at += static_cast<std::size_t>(frame)) {
    auto length =
        EncodeFloat32(encoder.get(), std::span(input).subspan(at, static_cast<std::size_t>(frame)), frame, packet);
    ASSERT_TRUE(length) << length.error().Message();
    ASSERT_GT(*length, 0);
    // Each packet must decode to exactly one frame, so decoded ends as long as input.
    ASSERT_EQ(opus_decode_float(decoder.get(), packet.data(), *length, frameOut.data(), frame, 0), frame);
    decoded.insert(decoded.end(), frameOut.begin(), frameOut.end());
  }
  ASSERT_EQ(decoded.size(), input.size());
  // The first 100 ms hold the codec's look-ahead and its settling.
  const auto settled = std::span<const float>(decoded).subspan(static_cast<std::size_t>(rate / 10));
  // The level must be within 10% of the input's, and the pitch within 20 Hz.
  EXPECT_NEAR(Rms(settled), Rms(input), 0.1 * Rms(input));
  EXPECT_NEAR(Frequency(settled, rate), 1000, 20);
}

// Four rates Opus accepts; 44100 is refused, as an error case shows.
INSTANTIATE_TEST_SUITE_P(Rates, SineRoundTrip, ::testing::Values(48000, 24000, 16000, 8000));

// The call gets a working encoder, which the cases that test creation ignore; want is the exact
// error text.
struct ErrorCase {
  std::string name;
  std::function<Status(Encoder* valid)> call;
  std::string want;
};

// Prints only the name, so a failure names the case instead of dumping the object's bytes.
void PrintTo(const ErrorCase& test, std::ostream* out) {
  *out << test.name;
}

class BindingErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(BindingErrors, ReportTheLibrarysTexts) {
  auto created = CreateEncoder(48000, 1, kApplicationAudio);
  ASSERT_TRUE(created) << created.error().Message();
  EncoderPtr encoder(*created);
  const Status got = GetParam().call(encoder.get());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), GetParam().want);
}

std::array<std::uint8_t, 1500> packetBuffer{};
const std::vector<float> kFrame = Sine(48000, 1000, 0.5, 960);

// libopus refuses frame size 100 and an empty packet buffer with its bare code -1, while the
// binding catches a short pcm itself before libopus is called.
INSTANTIATE_TEST_SUITE_P(
    Cases, BindingErrors,
    ::testing::Values(
        ErrorCase{"RateOpusDoesNotTake", [](Encoder*) { return Outcome(CreateEncoder(44100, 1, kApplicationAudio)); },
                  "OPUS_BAD_ARG: opus_encoder_create(44100, 1, 2049)"},
        ErrorCase{"ThreeChannels", [](Encoder*) { return Outcome(CreateEncoder(48000, 3, kApplicationAudio)); },
                  "OPUS_BAD_ARG: opus_encoder_create(48000, 3, 2049)"},
        ErrorCase{"UnknownApplication", [](Encoder*) { return Outcome(CreateEncoder(48000, 1, 7)); },
                  "OPUS_BAD_ARG: opus_encoder_create(48000, 1, 7)"},
        ErrorCase{"NoEncoder", [](Encoder*) { return Outcome(EncodeFloat32(nullptr, kFrame, 960, packetBuffer)); },
                  "encoder is not initialized"},
        ErrorCase{"EmptyPcm", [](Encoder* e) { return Outcome(EncodeFloat32(e, {}, 960, packetBuffer)); },
                  "pcm is empty"},
        ErrorCase{"FrameSizeOpusDoesNotTake",
                  [](Encoder* e) { return Outcome(EncodeFloat32(e, kFrame, 100, packetBuffer)); },
                  "opus: error code -1"},
        ErrorCase{"NoRoomForThePacket",
                  [](Encoder* e) { return Outcome(EncodeFloat32(e, kFrame, 960, std::span<std::uint8_t>())); },
                  "opus: error code -1"},
        // libopus would read past the array.
        ErrorCase{"PcmShorterThanTheFrame",
                  [](Encoder* e) { return Outcome(EncodeFloat32(e, std::span(kFrame).first(480), 960, packetBuffer)); },
                  "pcm holds 480 samples, less than a frame of 960 x 1"}),
    CaseName<ErrorCase>);

// The test passes when the call returns without crashing.
TEST(BindingTest, DestroyIgnoresANullEncoder) {
  Destroy(nullptr);
}

struct LoaderCase {
  std::string name;
  std::string fileName;
  // A part of the error text, not the whole of it.
  std::string want;
};

void PrintTo(const LoaderCase& test, std::ostream* out) {
  *out << test.name;
}

class MissingLibrary : public ::testing::TestWithParam<LoaderCase> {};

TEST_P(MissingLibrary, FailsTheCallEveryTime) {
  Library library(GetParam().fileName);
  // Both attempts fail with the same cause, so a failed load never turns into a success on a
  // retry.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto created = library.CreateEncoder(48000, 1, kApplicationAudio);
    ASSERT_FALSE(created);
    EXPECT_NE(created.error().Message().find(GetParam().want), std::string::npos) << created.error().Message();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MissingLibrary,
    ::testing::Values(LoaderCase{"NoSuchFile", "libquorinth-missing.so.0", "could not load libquorinth-missing.so.0"},
                      // A real library that is not libopus.
                      LoaderCase{"NoSuchFunction", "libm.so.6", "symbol opus_encoder_create not found"}),
    CaseName<LoaderCase>);

// The first calls of several threads race to load the library and look up
// its functions.
TEST(BindingTest, FirstUseFromManyThreads) {
  // A Library of its own, so that the threads meet its first load together once the latch lets all
  // four go.
  Library library{std::string(kLibraryName)};
  constexpr int kThreads = 4;
  std::latch start(kThreads);
  // Each thread writes only its own slot; the jthreads join at the end of the block, before
  // outcomes is read.
  std::array<Status, kThreads> outcomes;
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        std::array<std::uint8_t, 1500> packet{};
        auto created = library.CreateEncoder(48000, 1, kApplicationAudio);
        if (!created) {
          outcomes[static_cast<std::size_t>(i)] = Fail(std::move(created.error()));
          return;
        }
        EncoderPtr encoder(*created);
        outcomes[static_cast<std::size_t>(i)] = Outcome(EncodeFloat32(encoder.get(), kFrame, 960, packet));
      });
    }
  }
  for (const auto& outcome : outcomes) EXPECT_TRUE(outcome) << outcome.error().Message();
}

}  // namespace
}  // namespace quorinth::opus
