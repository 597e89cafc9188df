#include <algorithm>

#include "capture/audio.h"

namespace quorinth::capture {

AudioChunk MixToMono(const float* samples, std::size_t frames, int channels) {
  if (channels < 1 || frames == 0) return {};
  AudioChunk mono(frames);
  if (channels == 1) {
    std::copy_n(samples, frames, mono.begin());
    return mono;
  }
  const auto count = static_cast<std::size_t>(channels);
  const auto divisor = static_cast<float>(channels);
  for (std::size_t i = 0; i < frames; ++i) {
    // Summed in float and in channel order on purpose: the result is the same
    // to the last bit on every platform and compiler we build with.
    const float* frame = samples + i * count;
    float sum = 0.0F;
    for (std::size_t c = 0; c < count; ++c) sum += frame[c];
    mono[i] = sum / divisor;
  }
  return mono;
}

}  // namespace quorinth::capture
