#pragma once

// System audio: what the PC plays, captured as mono 32-bit float chunks.

#include <cstddef>
#include <memory>
#include <stop_token>
#include <vector>

#include "core/chan.h"
#include "core/context.h"
#include "core/error.h"

namespace quorinth::capture {

struct AudioFormat {
  int Channels = 0;
  int SampleRate = 0;  // Hz
  int BitsPerSample = 0;
  friend bool operator==(const AudioFormat&, const AudioFormat&) = default;
};

// One packet of the device, mixed to one channel: one float per audio frame.
// It belongs to the receiver once handed over.
using AudioChunk = std::vector<float>;

struct AudioCapture {
  // Always 1 channel of 32 bits at the device's own rate.
  AudioFormat Format;
  // Without room: the capture waits until the reader takes each chunk. The
  // capture thread is its only writer and closes it when the capture ends.
  std::shared_ptr<Chan<AudioChunk>> Samples;
};

// Starts capturing the default playback device's output on a thread of its own
// and returns once that thread reports it runs, or its setup error. The capture
// ends with `ctx`.
Result<AudioCapture> StartAudioCapture(ContextPtr ctx);

// Mixes one packet of `channels` interleaved samples per frame to mono: value i
// is the sum of frame i's samples in channel order, in float from 0, divided by
// the channel count.
AudioChunk MixToMono(const float* samples, std::size_t frames, int channels);

// Blocks until every capture thread started so far has released what it held
// and ended (tests use it to show nothing is left behind); false when `token`
// was cancelled first.
bool WaitAudioCapturesEnded(std::stop_token token = {});

}  // namespace quorinth::capture
