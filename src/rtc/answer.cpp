/*
 * Post-processes webrtcbin's SDP answer in place, one m-line at a time. Accepted data-channel
 * sections get a max-message-size attribute when they lack one. Audio or video sections that
 * declare no transport-wide sequence-number extension lose their transport-cc feedback lines.
 * Rejected sections, with port 0, are left as they are.
 */
#include "rtc/answer.h"

#include <string>
#include <string_view>

#include "rtc/data_channel.h"
#include "rtc/offer.h"

namespace quorinth::rtc {
namespace {

// Looks only at extmap attributes with a value; a section counts as carrying the extension when
// any such value contains kTransportCCExtension.
bool carriesTransportCC(const GstSDPMedia* media) {
  for (guint i = 0; i < gst_sdp_media_attributes_len(media); ++i) {
    const GstSDPAttribute* attr = gst_sdp_media_get_attribute(media, i);
    if (g_strcmp0(attr->key, "extmap") != 0 || !attr->value) continue;
    if (std::string_view(attr->value).find(kTransportCCExtension) != std::string_view::npos) return true;
  }
  return false;
}

void dropTransportCCFeedback(GstSDPMedia* media) {
  // Walks from the last attribute down, so removing index i never shifts an attribute that is
  // still to be visited.
  for (guint i = gst_sdp_media_attributes_len(media); i-- > 0;) {
    const GstSDPAttribute* attr = gst_sdp_media_get_attribute(media, i);
    if (g_strcmp0(attr->key, "rtcp-fb") != 0 || !attr->value) continue;
    const std::string_view value(attr->value);
    if (value.ends_with(" transport-cc")) gst_sdp_media_remove_attribute(media, i);
  }
}

}  // namespace

void FinishAnswer(GstSDPMessage* sdp) {
  // Without it a browser keeps to the 64 KiB that RFC 8841 assumes.
  const std::string size = std::to_string(kMaxMessageSize);
  for (guint i = 0; i < gst_sdp_message_medias_len(sdp); ++i) {
    auto* media = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(sdp, i));
    if (gst_sdp_media_get_port(media) == 0) continue;  // rejected
    // A section with no media name compares as empty, so it matches neither branch and is left
    // unchanged.
    const std::string_view kind = gst_sdp_media_get_media(media) ? gst_sdp_media_get_media(media) : "";
    if (kind == "application") {
      if (!gst_sdp_media_get_attribute_val(media, "max-message-size")) {
        gst_sdp_media_add_attribute(media, "max-message-size", size.c_str());
      }
    } else if ((kind == "video" || kind == "audio") && !carriesTransportCC(media)) {
      dropTransportCCFeedback(media);
    }
  }
}

}  // namespace quorinth::rtc
