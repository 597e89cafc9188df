#pragma once

#include <memory>
#include <stop_token>
#include <thread>

#include "capture/audio.h"
#include "core/error.h"
#include "opus/opus.h"
#include "rtc/rtc.h"

namespace quorinth::streaming {

struct AudioStreamOptions {
  // The Opus library to encode with; unset: opus::Library::Default().
  opus::Library* codec = nullptr;
};

// A running audio streaming task. Destroying it stops the task (as cancelling
// the session does) and joins it.
struct AudioStream {
  std::jthread Task;
};

// The rate the encoder runs at for a capture at `sampleRate`: the capture's
// own when Opus takes it (8, 12, 16, 24 or 48 kHz), otherwise 48000 Hz.
int EncodingRate(int sampleRate);

// Encodes the capture's chunks as 20 ms Opus packets and writes each to the
// track as one sample, on a task of its own. A capture at a rate Opus does not
// take is converted to 48000 Hz first. Returns once the converter and the
// encoder are ready, or their error with nothing started: "Failed to create
// resampler: ..." or "failed to create opus encoder: ..." (a missing Opus
// library included). The task ends when `session` is cancelled, `Samples` is
// closed, a chunk cannot be converted or encoded (logged), a sample cannot be
// written, or the returned Task is asked to stop; the encoder is released then.
Result<AudioStream> StreamToAudioTrack(std::stop_token session, capture::AudioCapture capture,
                                       std::shared_ptr<rtc::SampleTrack> track, AudioStreamOptions options = {});

}  // namespace quorinth::streaming
