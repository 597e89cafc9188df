#pragma once

#include <gst/sdp/sdp.h>

namespace quorinth::rtc {

// What webrtcbin's answer leaves out or claims beyond what we do: states the
// data-channel message size we take (a=max-message-size), and drops
// transport-wide congestion feedback from m-lines that carry no sequence
// number for it (webrtcbin adds "transport-cc" to every format it answers).
void FinishAnswer(GstSDPMessage* sdp);

}  // namespace quorinth::rtc
