#include "rtc/track.h"

#include <gst/app/gstappsrc.h>
#include <gst/webrtc/webrtc.h>

#include <chrono>
#include <cstring>
#include <string_view>

#include "core/log.h"
#include "rtc/gst_common.h"

namespace quorinth::rtc {
namespace {

// appsrc only holds what the payloader has not taken yet; it never blocks the
// writer (a key frame of a large picture still fits).
constexpr guint64 kMaxQueuedBytes = 2 * 1024 * 1024;
// A writer without time stamps that fell this far behind the clock (a pause in
// capture) continues from now rather than from the past.
constexpr GstClockTime kRunningClockMaxLag = 250 * GST_MSECOND;

constexpr std::uint8_t kStartCode[4] = {0, 0, 0, 1};

GstClockTime monotonicNow() {
  return static_cast<GstClockTime>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// RTP header extensions with a one-byte header: what the bundle's funnel and
// the RTP session write and read.
constexpr int kMaxOneByteExtensionID = 14;

// A random SSRC that is not 0 (some stacks take 0 for "none").
guint32 randomSSRC() {
  guint32 ssrc = 0;
  while (ssrc == 0) ssrc = g_random_int();
  return ssrc;
}

// A feedback type of the answer: offered ones we honour are answered; the
// rest are written as false so that webrtcbin does not add them itself (it
// adds "nack pli" and "transport-cc" to every answer it writes). An offered
// one we cannot honour is left out of our side: a false against the offer's
// true would empty the intersection and reject the m-line.
void setFeedback(GstStructure* s, const char* field, bool offered, bool honoured) {
  if (offered && !honoured) return;
  gst_structure_set(s, field, G_TYPE_BOOLEAN, offered ? TRUE : FALSE, nullptr);
}

// Names a negotiated header extension in the caps ("extmap-<id>"), which both
// puts it in the answer and has the payloader write it.
void setExtension(GstStructure* s, std::optional<int> id, std::string_view uri) {
  if (!id) return;
  const std::string field = "extmap-" + std::to_string(*id);
  gst_structure_set(s, field.c_str(), G_TYPE_STRING, std::string(uri).c_str(), nullptr);
}

// The offer's id for a header extension, when the bundle's one-byte form can carry it.
std::optional<int> oneByteExtensionID(const OfferedFormat& format, std::string_view uri) {
  const auto id = format.ExtensionID(uri);
  if (!id || *id < 1 || *id > kMaxOneByteExtensionID) return std::nullopt;
  return id;
}

gst::CapsRef codecPreferences(GstSampleTrack::Kind kind, const OfferedFormat& format, const TrackNegotiation& plan) {
  GstStructure* s = nullptr;
  if (kind == GstSampleTrack::Kind::Video) {
    s = gst_structure_new("application/x-rtp", "media", G_TYPE_STRING, "video", "encoding-name", G_TYPE_STRING, "H264",
                          "clock-rate", G_TYPE_INT, 90000, "payload", G_TYPE_INT, format.PayloadType,
                          "packetization-mode", G_TYPE_STRING, "1", nullptr);
    // gst-sdp would turn the offered profile-level-id into other fields and the
    // answer would lose it; Chrome then decodes nothing.
    if (!format.ProfileLevelID.empty()) {
      gst_structure_set(s, "profile-level-id", G_TYPE_STRING, format.ProfileLevelID.c_str(), nullptr);
    }
    // The offer's other parameters (level-asymmetry-allowed) come in through
    // webrtcbin's own intersection with the offer.
    // Key-frame requests (PLI, FIR) reach the track's handler.
    setFeedback(s, "rtcp-fb-nack-pli", format.HasFeedback("nack pli"), true);
    setFeedback(s, "rtcp-fb-ccm-fir", format.HasFeedback("ccm fir"), true);
  } else {
    s = gst_structure_new("application/x-rtp", "media", G_TYPE_STRING, "audio", "encoding-name", G_TYPE_STRING, "OPUS",
                          "clock-rate", G_TYPE_INT, 48000, "payload", G_TYPE_INT, format.PayloadType, "encoding-params",
                          G_TYPE_STRING, format.EncodingParameters.empty() ? "2" : format.EncodingParameters.c_str(),
                          nullptr);
    setFeedback(s, "rtcp-fb-nack-pli", format.HasFeedback("nack pli"), false);
  }
  // Lost packets are sent again, on the rtx format, when the viewer asks (NACK).
  setFeedback(s, "rtcp-fb-nack", format.HasFeedback("nack"), plan.Retransmit);
  setFeedback(s, "rtcp-fb-transport-cc", format.HasFeedback("transport-cc"), plan.TransportCCExtension.has_value());
  // With the transport-wide sequence number in the payloader's caps, every
  // packet of the bundle leaves with one (one sequence for audio, video and
  // retransmissions), and the RTP session matches the viewer's feedback to the
  // packets it sent.
  setExtension(s, plan.TransportCCExtension, kTransportCCExtension);
  // A viewer that offered the playout delay renders each frame at once (0/0):
  // a live window has no use for a smoothing wait.
  setExtension(s, plan.PlayoutDelayExtension, kPlayoutDelayExtension);
  // The answer names our SSRC (and the rtx SSRC grouped with it), so the
  // viewer ties retransmissions to the stream they repair.
  gst_structure_set(s, "ssrc", G_TYPE_UINT, plan.SSRC, nullptr);
  return gst::CapsRef(gst_caps_new_full(s, nullptr));
}

}  // namespace

TrackNegotiation PlanNegotiation(GstSampleTrack::Kind kind, const OfferedFormat& format) {
  TrackNegotiation plan;
  plan.SSRC = randomSSRC();
  // Retransmission needs the viewer to ask (nack) and a format to resend on
  // (rtx): resending on the stream's own SSRC would upset its sequence.
  plan.Retransmit = kind == GstSampleTrack::Kind::Video && format.HasFeedback("nack") && format.RTXPayloadType >= 0;
  if (format.HasFeedback("transport-cc")) plan.TransportCCExtension = oneByteExtensionID(format, kTransportCCExtension);
  if (kind == GstSampleTrack::Kind::Video) {
    plan.PlayoutDelayExtension = oneByteExtensionID(format, kPlayoutDelayExtension);
  }
  return plan;
}

GstSampleTrack::GstSampleTrack(Kind kind, TrackSpec spec) : kind_(kind), spec_(std::move(spec)) {}

GstSampleTrack::~GstSampleTrack() {
  Stop();
}

void GstSampleTrack::OnKeyFrameRequest(std::function<void()> handler) {
  std::lock_guard lock(keyFrames_->mu);
  keyFrames_->handler = std::move(handler);
}

GstPadProbeReturn GstSampleTrack::onUpstreamEvent(GstPad*, GstPadProbeInfo* info, gpointer data) {
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  if (!event || GST_EVENT_TYPE(event) != GST_EVENT_CUSTOM_UPSTREAM) return GST_PAD_PROBE_OK;
  const GstStructure* s = gst_event_get_structure(event);
  if (!s || !gst_structure_has_name(s, "GstForceKeyUnit")) return GST_PAD_PROBE_OK;
  auto& hook = **static_cast<std::shared_ptr<KeyFrameHook>*>(data);
  std::function<void()> handler;
  {
    std::lock_guard lock(hook.mu);
    handler = hook.handler;
  }
  if (handler) {
    const gst::OnStreamingThread marker;
    try {
      handler();
    } catch (...) {
      log::Print("Warning: the key-frame request handler threw");
    }
  }
  // Nobody upstream of appsrc could act on it.
  return GST_PAD_PROBE_DROP;
}

Status GstSampleTrack::Attach(GstBin* pipeline, GstElement* webrtc, const OfferedFormat& format) {
  std::lock_guard lock(mu_);
  if (stopped_) return Fail(kClosed, "the peer connection is closed");
  if (appsrc_) return Fail(Errorf("track \"{}\" is already attached", spec_.ID));
  const bool video = kind_ == Kind::Video;

  GstElement* src = gst_element_factory_make("appsrc", nullptr);
  GstElement* pay = gst_element_factory_make(video ? "rtph264pay" : "rtpopuspay", nullptr);
  if (!src || !pay) {
    if (src) gst_object_unref(src);
    if (pay) gst_object_unref(pay);
    return Fail("could not create the track's GStreamer elements");
  }
  g_object_set(src, "format", GST_FORMAT_TIME, "is-live", TRUE, "do-timestamp", FALSE, "block", FALSE, "max-bytes",
               kMaxQueuedBytes, "min-latency", static_cast<gint64>(0), nullptr);
  const TrackNegotiation plan = PlanNegotiation(kind_, format);
  g_object_set(pay, "pt", static_cast<guint>(format.PayloadType), "ssrc", plan.SSRC, nullptr);
  if (video) {
    g_object_set(pay, "config-interval", -1, nullptr);
    gst_util_set_object_arg(G_OBJECT(pay), "aggregate-mode", "zero-latency");
  }

  gst_bin_add_many(pipeline, src, pay, nullptr);  // the bin now owns both
  const std::string padName = "sink_" + std::to_string(format.MLineIndex);
  GstPadTemplate* templ = gst_element_get_pad_template(webrtc, "sink_%u");
  gst::Ref<GstPad> sinkPad(templ ? gst_element_request_pad(webrtc, templ, padName.c_str(), nullptr) : nullptr);
  gst::Ref<GstPad> paySrc(gst_element_get_static_pad(pay, "src"));
  if (!sinkPad || !paySrc) return Fail(Errorf("webrtcbin gave no pad {}", padName));
  if (!gst_element_link(src, pay)) return Fail("could not link appsrc to the payloader");
  if (const auto ret = gst_pad_link(paySrc.get(), sinkPad.get()); GST_PAD_LINK_FAILED(ret)) {
    return Fail(Errorf("could not link the payloader to {}: {}", padName, gst_pad_link_get_name(ret)));
  }

  // The viewer sees the stream id as the track's stream (webrtcbin 1.22 pads
  // carry it as "msid").
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(sinkPad.get()), "msid") && !spec_.StreamID.empty()) {
    g_object_set(sinkPad.get(), "msid", spec_.StreamID.c_str(), nullptr);
  }

  GstWebRTCRTPTransceiver* transceiver = nullptr;
  g_object_get(sinkPad.get(), "transceiver", &transceiver, nullptr);
  if (!transceiver) return Fail(Errorf("{} has no transceiver", padName));
  gst::Ref<GstWebRTCRTPTransceiver> transceiverRef(transceiver);
  const auto preferences = codecPreferences(kind_, format, plan);
  // do-nack makes webrtcbin answer the rtx format with its SSRC group and feed
  // the session's resend buffer (rtprtxsend) the SSRC and payload type maps.
  g_object_set(transceiver, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, "codec-preferences",
               preferences.get(), "do-nack", plan.Retransmit ? TRUE : FALSE, nullptr);

  // The payloader turns the pinned profile-level-id into profile and level
  // constraints on its input: the appsrc caps must name them too, or the first
  // caps event is refused and appsrc stops.
  gst::CapsRef base(video ? gst_caps_from_string("video/x-h264,stream-format=byte-stream,alignment=nal")
                          : gst_caps_from_string("audio/x-opus,channel-mapping-family=0,rate=48000"));
  gst::Ref<GstPad> paySink(gst_element_get_static_pad(pay, "sink"));
  gst::CapsRef allowed(gst_pad_query_caps(paySink.get(), base.get()));
  if (!allowed || gst_caps_is_empty(allowed.get())) {
    return Fail(Errorf("the payloader takes no {} for this format", video ? "H.264 byte stream" : "Opus"));
  }
  gst::CapsRef caps(gst_caps_fixate(allowed.release()));
  g_object_set(src, "caps", caps.get(), nullptr);

  if (video) {
    gst::Ref<GstPad> srcPad(gst_element_get_static_pad(src, "src"));
    gst_pad_add_probe(srcPad.get(), GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, &GstSampleTrack::onUpstreamEvent,
                      new std::shared_ptr<KeyFrameHook>(keyFrames_),
                      [](gpointer p) { delete static_cast<std::shared_ptr<KeyFrameHook>*>(p); });
  }
  gst_element_sync_state_with_parent(pay);
  gst_element_sync_state_with_parent(src);
  appsrc_ = GST_ELEMENT(gst_object_ref(src));
  return {};
}

void GstSampleTrack::Start(GstClockTime baseTime) {
  std::lock_guard lock(mu_);
  if (stopped_ || !appsrc_) return;
  baseTime_ = baseTime;
  started_ = true;
}

void GstSampleTrack::Stop() {
  GstElement* appsrc = nullptr;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    started_ = false;
    appsrc = std::exchange(appsrc_, nullptr);
  }
  if (appsrc) gst_object_unref(appsrc);
}

Status GstSampleTrack::WriteSample(const Sample& sample) {
  std::lock_guard lock(mu_);
  if (stopped_) return Fail(kClosed, "the peer connection is closed");
  // Before negotiation there is nobody to send to: drop the sample.
  if (!started_) return {};
  const bool video = kind_ == Kind::Video;
  const std::size_t prefix = video ? sizeof(kStartCode) : 0;
  GstBuffer* buffer = gst_buffer_new_allocate(nullptr, sample.Data.size() + prefix, nullptr);
  if (!buffer) return Fail("could not allocate a buffer for the sample");
  GstMapInfo map;
  if (!gst_buffer_map(buffer, &map, GST_MAP_WRITE)) {
    gst_buffer_unref(buffer);
    return Fail("could not map the sample's buffer");
  }
  if (prefix) std::memcpy(map.data, kStartCode, prefix);
  if (!sample.Data.empty()) std::memcpy(map.data + prefix, sample.Data.data(), sample.Data.size());
  gst_buffer_unmap(buffer, &map);

  const auto duration = sample.Duration.count() > 0 ? static_cast<GstClockTime>(sample.Duration.count()) : 0;
  GstClockTime pts = 0;
  if (sample.Timestamp) {
    // The system clock is monotonic, like steady_clock; running time is clock
    // time minus the pipeline's base time.
    const auto when = static_cast<GstClockTime>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(sample.Timestamp->time_since_epoch()).count());
    pts = when > baseTime_ ? when - baseTime_ : 0;
  } else {
    const GstClockTime now = monotonicNow();
    const GstClockTime running = now > baseTime_ ? now - baseTime_ : 0;
    if (runningClock_ == GST_CLOCK_TIME_NONE || runningClock_ + kRunningClockMaxLag < running) {
      runningClock_ = running;
    }
    pts = runningClock_;
    runningClock_ += duration;
  }
  GST_BUFFER_PTS(buffer) = pts;
  GST_BUFFER_DURATION(buffer) = duration ? duration : GST_CLOCK_TIME_NONE;
  if (sample.EndOfPicture) GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_MARKER);

  const GstFlowReturn ret = gst_app_src_push_buffer(GST_APP_SRC(appsrc_), buffer);
  if (ret == GST_FLOW_OK) return {};
  if (ret == GST_FLOW_FLUSHING || ret == GST_FLOW_EOS) return Fail(kClosed, "the track no longer takes samples");
  return Fail(Errorf("the track refused the sample: {}", gst_flow_get_name(ret)));
}

}  // namespace quorinth::rtc
