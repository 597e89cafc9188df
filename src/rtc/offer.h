#pragma once

// Which payload type each of our tracks answers with, read from the offer's
// SDP text. Kept free of GStreamer: gst-sdp turns profile-level-id into other
// fields, and webrtcbin left alone answers the first H.264 entry, which Chrome
// then cannot decode.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace quorinth::rtc {

// An RTP header extension the offer's m-line names (a=extmap).
struct HeaderExtension {
  int ID = 0;
  std::string URI;
};

// The URI of transport-wide congestion control's sequence number.
inline constexpr std::string_view kTransportCCExtension =
    "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";
// The URI of the sender's wish for the receiver's playout delay.
inline constexpr std::string_view kPlayoutDelayExtension =
    "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay";

// One format of one m-line of the offer.
struct OfferedFormat {
  std::size_t MLineIndex = 0;
  std::string Mid;
  int PayloadType = -1;
  std::string EncodingName;  // as offered: "H264", "opus"
  int ClockRate = 0;
  std::string EncodingParameters;     // "2" for opus/48000/2
  std::string FormatParameters;       // the raw a=fmtp value
  std::string ProfileLevelID;         // H.264 only, lower case, as in a=fmtp
  std::vector<std::string> Feedback;  // a=rtcp-fb values for this type (and "*")
  // The offered retransmission format (rtx) whose apt is this type, or -1.
  int RTXPayloadType = -1;
  std::vector<HeaderExtension> Extensions;  // the m-line's a=extmap, in offer order

  [[nodiscard]] bool HasFeedback(std::string_view value) const;
  // The id the offer gives the extension, if it names it.
  [[nodiscard]] std::optional<int> ExtensionID(std::string_view uri) const;
};

struct OfferChoice {
  std::optional<OfferedFormat> Video;  // H.264, packetization-mode=1
  std::optional<OfferedFormat> Audio;  // Opus
  std::vector<std::string> Mids;       // a=mid by m-line index ("" when none)
};

// Finds the first video and the first audio m-line we can send on (not rejected,
// not sendonly/inactive from the offerer's side) and picks a format on each.
// H.264: only packetization-mode=1 entries; constrained baseline first, then
// baseline, then the first in offer order. Fails when a usable video m-line
// has no such entry. A missing audio m-line or Opus format leaves Audio empty.
Result<OfferChoice> ChooseOfferFormats(std::string_view sdp);

// "a=1;b=2" -> {a: 1, b: 2}; names in lower case.
std::map<std::string, std::string> ParseFormatParameters(std::string_view fmtp);

}  // namespace quorinth::rtc
