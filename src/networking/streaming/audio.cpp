#include "networking/streaming/audio.h"

#include <soxr.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <span>
#include <system_error>
#include <utility>
#include <vector>

#include "core/chan.h"
#include "core/log.h"

namespace quorinth::streaming {
namespace {

// What the encoder runs at when the capture's own rate is not one Opus takes.
constexpr int kConvertedRate = 48000;
// One packet per 20 ms of sound, whatever the rate.
constexpr int kFrameMillis = 20;
constexpr std::chrono::nanoseconds kFrameDuration = std::chrono::milliseconds(kFrameMillis);
// Room for any packet of 20 ms (and the largest the encoder may make).
constexpr std::size_t kPacketBytes = 1500;

struct EncoderRelease {
  void operator()(opus::Encoder* encoder) const { opus::Destroy(encoder); }
};
using EncoderPtr = std::unique_ptr<opus::Encoder, EncoderRelease>;

// A streaming sample-rate converter for interleaved 32-bit float samples; it
// keeps its filter history between calls.
class Resampler {
 public:
  static Result<std::unique_ptr<Resampler>> Create(int inputRate, int outputRate, int channels) {
    // soxr takes a converter without channels and fails only at the first use.
    if (channels < 1) return Fail(Errorf("invalid channel count {}", channels));
    // 24-bit precision, linear phase, flat to 95 % of the Nyquist frequency
    // and stopping at 99 %: no audible colouring or aliasing of the sound.
    soxr_quality_spec_t quality = soxr_quality_spec(SOXR_24_BITQ, SOXR_LINEAR_PHASE);
    quality.precision = 24;
    quality.phase_response = 50;
    quality.passband_end = 0.95;
    quality.stopband_begin = 0.99;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    // The streaming task is the converter's only user: no worker threads.
    soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    // Smaller transform blocks than the default give the very same samples
    // sooner, at the same cost: the default holds output back by up to 40 ms
    // at 44.1 kHz, this by up to 17 ms.
    runtime.log2_large_dft_size = 10;
    soxr_error_t error = nullptr;
    soxr_t soxr = soxr_create(inputRate, outputRate, static_cast<unsigned>(channels), &error, &io, &quality, &runtime);
    if (error != nullptr || soxr == nullptr) {
      if (soxr != nullptr) soxr_delete(soxr);
      return Fail(Error(error != nullptr ? error : "soxr_create failed"));
    }
    return std::unique_ptr<Resampler>(
        new Resampler(soxr, static_cast<double>(outputRate) / inputRate, static_cast<std::size_t>(channels)));
  }

  Resampler(const Resampler&) = delete;
  Resampler& operator=(const Resampler&) = delete;
  ~Resampler() { soxr_delete(soxr_); }

  // Converts `in` and appends every sample the converter has ready to `out`;
  // how many varies from call to call.
  Status Process(std::span<const float> in, std::vector<float>& out) {
    const std::size_t frames = in.size() / channels_;
    // An empty input would read as the end of the stream and flush the filter.
    if (frames == 0) return {};
    std::size_t consumed = 0;
    while (true) {
      // Room for what this input yields and a little more, so one call
      // normally takes the whole input and drains the converter.
      const std::size_t left = frames - consumed;
      const std::size_t room = static_cast<std::size_t>(std::ceil(static_cast<double>(left) * ratio_)) + kSlack;
      const std::size_t start = out.size();
      out.resize(start + room * channels_);
      std::size_t taken = 0;
      std::size_t produced = 0;
      const soxr_error_t error =
          soxr_process(soxr_, in.data() + consumed * channels_, left, &taken, out.data() + start, room, &produced);
      out.resize(start + produced * channels_);
      if (error != nullptr) return Fail(Error(error));
      consumed += taken;
      if (consumed == frames && produced < room) return {};
    }
  }

 private:
  static constexpr std::size_t kSlack = 32;

  Resampler(soxr_t soxr, double ratio, std::size_t channels) : soxr_(soxr), ratio_(ratio), channels_(channels) {}

  soxr_t soxr_;
  double ratio_;  // output samples per input sample
  std::size_t channels_;
};

struct Framing {
  std::size_t frameSize = 0;  // samples per channel in one packet
  std::size_t channels = 0;
};

// Reads chunks until the end, encoding every full frame as it completes.
void streamChunks(std::stop_token stop, Chan<capture::AudioChunk>& samples, Resampler* resampler,
                  opus::Encoder* encoder, Framing framing, rtc::SampleTrack& track) {
  const std::size_t frameSamples = framing.frameSize * framing.channels;
  // Holds less than one frame between chunks; a chunk's samples are copied
  // into it once, and the room grows only for a chunk larger than before.
  std::vector<float> pending;
  pending.reserve(2 * frameSamples);
  // The track copies each packet before the next encode, so one buffer serves.
  std::array<std::uint8_t, kPacketBytes> packet{};

  while (!stop.stop_requested()) {
    auto chunk = samples.Recv(stop);
    if (!chunk) return;  // the session ended or the capture closed the queue
    if (resampler) {
      if (auto converted = resampler->Process(*chunk, pending); !converted) {
        log::Printf("Resampling error: {}\n", converted.error());
        return;
      }
    } else {
      pending.insert(pending.end(), chunk->begin(), chunk->end());
    }

    std::size_t encoded = 0;
    while (pending.size() - encoded >= frameSamples) {
      auto length = opus::EncodeFloat32(encoder, std::span(pending).subspan(encoded, frameSamples),
                                        static_cast<int>(framing.frameSize), packet);
      if (!length) {
        log::Printf("Error encoding audio: {}\n", length.error());
        return;
      }
      // No timestamp: the track's running clock advances 20 ms per packet,
      // which keeps the viewer's jitter buffer small where arrival times would
      // carry the capture's delivery jitter into the RTP timestamps.
      rtc::Sample sample;
      sample.Data = std::span<const std::uint8_t>(packet.data(), static_cast<std::size_t>(*length));
      sample.Duration = kFrameDuration;
      if (auto written = track.WriteSample(sample); !written) {
        // Once the session has ended a refusal is that end, not news; before,
        // it is the only word that audio stopped for this viewer.
        if (!stop.stop_requested()) log::Printf("Error writing audio sample: {}", written.error());
        return;
      }
      encoded += frameSamples;
    }
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(encoded));
  }
}

}  // namespace

int EncodingRate(int sampleRate) {
  switch (sampleRate) {
    case 8000:
    case 12000:
    case 16000:
    case 24000:
    case 48000:
      return sampleRate;
    default:
      return kConvertedRate;
  }
}

Result<AudioStream> StreamToAudioTrack(std::stop_token session, capture::AudioCapture capture,
                                       std::shared_ptr<rtc::SampleTrack> track, AudioStreamOptions options) {
  if (!capture.Samples) return Fail("the audio capture has no sample queue");
  if (!track) return Fail("no audio track");
  const capture::AudioFormat format = capture.Format;
  const int rate = EncodingRate(format.SampleRate);

  // The converter takes the capture's real rate: a device at 96 kHz is as
  // common as one at 44.1 kHz, and either must come out at 48 kHz.
  std::unique_ptr<Resampler> resampler;
  if (rate != format.SampleRate) {
    auto created = Resampler::Create(format.SampleRate, rate, format.Channels);
    if (!created) return Fail(Errorf("Failed to create resampler: {}\n", created.error()));
    resampler = std::move(*created);
  }

  opus::Library& codec = options.codec != nullptr ? *options.codec : opus::Library::Default();
  auto created = codec.CreateEncoder(rate, format.Channels, opus::kApplicationAudio);
  if (!created) return Fail(Wrap(std::move(created.error()), "failed to create opus encoder"));
  EncoderPtr encoder(*created);
  // A created encoder means a valid channel count (1 or 2).
  const Framing framing{.frameSize = static_cast<std::size_t>(rate * kFrameMillis / 1000),
                        .channels = static_cast<std::size_t>(format.Channels)};

  auto task = [session = std::move(session), samples = std::move(capture.Samples), track = std::move(track),
               resampler = std::move(resampler), encoder = std::move(encoder), framing](std::stop_token own) mutable {
    // The task stops with the session or when its owner stops it.
    std::stop_source stop;
    std::stop_callback fromSession(session, [&stop] { stop.request_stop(); });
    std::stop_callback fromOwner(own, [&stop] { stop.request_stop(); });
    try {
      streamChunks(stop.get_token(), *samples, resampler.get(), encoder.get(), framing, *track);
    } catch (const std::exception& e) {
      log::Printf("Audio streaming failed: {}", e.what());
    }
    // Pending samples and the converter's tail are dropped, not flushed.
    encoder.reset();
    resampler.reset();
  };
  try {
    return AudioStream{.Task = std::jthread(std::move(task))};
  } catch (const std::system_error& e) {
    return Fail(Errorf("could not start the audio task: {}", e.what()));
  }
}

}  // namespace quorinth::streaming
