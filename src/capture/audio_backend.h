#pragma once

// What each platform's audio capture provides to the common start-up code.

#include <functional>
#include <stop_token>

#include "capture/audio.h"
#include "core/chan.h"
#include "core/error.h"

namespace quorinth::capture {

using AudioReport = std::function<void(Result<AudioFormat>)>;

// Runs on the capture thread for the whole capture: sets the device up, calls
// `report` once with the mono format or the setup error, and while running hands
// the device's packets, mixed to mono, to `samples` until `token` stops or the
// device fails. Every platform object is obtained and released on this thread,
// before it returns. The caller closes `samples` afterwards.
void RunAudioCapture(std::stop_token token, const AudioReport& report, Chan<AudioChunk>& samples);

}  // namespace quorinth::capture
