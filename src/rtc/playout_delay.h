#pragma once

namespace quorinth::rtc {

// Makes the playout-delay RTP header extension (kPlayoutDelayExtension) known
// to GStreamer, once per process: a payloader whose caps name it then writes
// a delay of 0/0 into every packet, which asks the viewer to render each
// frame as soon as it is decoded instead of smoothing playback with a wait.
// Needs GStreamer initialised.
void RegisterPlayoutDelayExtension();

}  // namespace quorinth::rtc
