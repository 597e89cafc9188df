#include "rtc/playout_delay.h"

#include <gst/rtp/gstrtphdrext.h>

#include <algorithm>
#include <mutex>

#include "core/log.h"
#include "rtc/offer.h"

namespace quorinth::rtc {
namespace {

// 12 bits of minimum and 12 of maximum delay, in units of 10 ms.
constexpr gsize kPayloadSize = 3;

GstRTPHeaderExtensionFlags supportedFlags(GstRTPHeaderExtension*) {
  return static_cast<GstRTPHeaderExtensionFlags>(GST_RTP_HEADER_EXTENSION_ONE_BYTE |
                                                 GST_RTP_HEADER_EXTENSION_TWO_BYTE);
}

gsize maxSize(GstRTPHeaderExtension*, const GstBuffer*) {
  return kPayloadSize;
}

gssize write(GstRTPHeaderExtension*, const GstBuffer*, GstRTPHeaderExtensionFlags, GstBuffer*, guint8* data,
             gsize size) {
  if (size < kPayloadSize) return -1;
  std::fill_n(data, kPayloadSize, guint8{0});
  return static_cast<gssize>(kPayloadSize);
}

// We only send it; a peer's delay wish for what we receive changes nothing.
gboolean read(GstRTPHeaderExtension*, GstRTPHeaderExtensionFlags, const guint8*, gsize, GstBuffer*) {
  return TRUE;
}

void classInit(gpointer klass, gpointer) {
  auto* extension = static_cast<GstRTPHeaderExtensionClass*>(klass);
  extension->get_supported_flags = supportedFlags;
  extension->get_max_size = maxSize;
  extension->write = write;
  extension->read = read;
  gst_element_class_set_static_metadata(static_cast<GstElementClass*>(klass), "Playout delay RTP header extension",
                                        GST_RTP_HDREXT_ELEMENT_CLASS,
                                        "Asks the receiver to render each frame as soon as it is decoded", "Quorinth");
  // The URI is kept by reference: it must be the literal itself.
  gst_rtp_header_extension_class_set_uri(extension, kPlayoutDelayExtension.data());
}

}  // namespace

void RegisterPlayoutDelayExtension() {
  static std::once_flag once;
  std::call_once(once, [] {
    const GType type = g_type_register_static_simple(
        gst_rtp_header_extension_get_type(), "QuorinthRTPHeaderExtPlayoutDelay", sizeof(GstRTPHeaderExtensionClass),
        classInit, sizeof(GstRTPHeaderExtension), nullptr, static_cast<GTypeFlags>(0));
    // Payloaders find extensions among the registry's element factories by
    // their URI; without the factory the viewer just keeps its own delay.
    if (!gst_element_register(nullptr, "quorinthrtphdrextplayoutdelay", GST_RANK_MARGINAL, type)) {
      log::Print("Warning: could not register the playout-delay RTP header extension");
    }
  });
}

}  // namespace quorinth::rtc
