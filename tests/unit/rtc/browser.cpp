#include "browser.h"

#include <gst/sdp/sdp.h>
#include <nice/agent.h>

#include <stdexcept>
#include <vector>

namespace quorinth::rtc::fixture {

GstPromise* RunPromise(const std::function<void(GstPromise*)>& emit) {
  GstPromise* promise = gst_promise_new();
  emit(promise);
  if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) throw std::runtime_error("promise not replied");
  return promise;
}

namespace {

// Makes webrtcbin's offer a browser's: webrtcbin offers rtx for its first
// format only, where a browser offers it for every one (ours gets kVideoRTXPT),
// and states no message size, which caps what it sends at 64 KiB (Firefox
// states 1 GiB).
void likeABrowser(GstSDPMessage* sdp) {
  for (guint i = 0; i < gst_sdp_message_medias_len(sdp); ++i) {
    auto* media = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(sdp, i));
    if (g_strcmp0(gst_sdp_media_get_media(media), "application") == 0) {
      gst_sdp_media_add_attribute(media, "max-message-size", "1073741823");
    }
    if (g_strcmp0(gst_sdp_media_get_media(media), "video") != 0) continue;
    const std::string rtx = std::to_string(Browser::kVideoRTXPT);
    gst_sdp_media_add_format(media, rtx.c_str());
    gst_sdp_media_add_attribute(media, "rtpmap", (rtx + " rtx/90000").c_str());
    gst_sdp_media_add_attribute(media, "fmtp", (rtx + " apt=" + std::to_string(Browser::kVideoPT)).c_str());
  }
}

// The SSRC the answer gives the video (the first of its SSRC lines).
std::optional<std::uint32_t> videoSSRCOf(const std::string& sdp) {
  const auto video = sdp.find("m=video");
  const auto ssrc = video == std::string::npos ? std::string::npos : sdp.find("a=ssrc:", video);
  if (ssrc == std::string::npos || sdp.find("\nm=", video + 1) < ssrc) return std::nullopt;
  return static_cast<std::uint32_t>(std::stoul(sdp.substr(ssrc + 7)));
}

}  // namespace

void Browser::onJitterBuffer(GstElement*, GstElement* jitterBuffer, guint, guint ssrc, gpointer self) {
  auto* browser = static_cast<Browser*>(self);
  std::lock_guard lock(browser->mu_);
  // Only the video asks again: a NACK for audio would take the one early
  // feedback packet the RTP session may send before its next regular report.
  const bool video = browser->videoSSRC_ == ssrc;
  g_object_set(jitterBuffer, "do-retransmission", video ? TRUE : FALSE, nullptr);
  // A browser sends its NACKs at once; GStreamer's RTP session sends later
  // ones with its next regular report, half a second or more away, and drops
  // those whose deadline (by default the jitter buffer's 200 ms) has passed.
  if (video) g_object_set(jitterBuffer, "rtx-deadline", 5000, nullptr);
}

Browser::Browser() {
  gst_init(nullptr, nullptr);
  pipeline_ = GST_ELEMENT(gst_object_ref_sink(gst_pipeline_new("browser")));
  webrtc_ = gst_element_factory_make("webrtcbin", "browser-webrtc");
  gst_bin_add(GST_BIN(pipeline_), webrtc_);
  g_object_set(webrtc_, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
  // Only loopback: the peer is in this process.
  GstWebRTCICE* ice = nullptr;
  g_object_get(webrtc_, "ice-agent", &ice, nullptr);
  NiceAgent* agent = nullptr;
  g_object_get(ice, "agent", &agent, nullptr);
  NiceAddress address;
  nice_address_init(&address);
  nice_address_set_from_string(&address, "127.0.0.1");
  nice_agent_add_local_address(agent, &address);
  g_object_unref(agent);
  gst_object_unref(ice);

  g_signal_connect(webrtc_, "on-ice-candidate", G_CALLBACK(&Browser::onCandidate), this);
  g_signal_connect(webrtc_, "pad-added", G_CALLBACK(&Browser::onPadAdded), this);

  GstCaps* video = gst_caps_from_string(
      "application/x-rtp,media=video,encoding-name=H264,payload=102,clock-rate=90000,"
      "packetization-mode=(string)0,profile-level-id=(string)42001f;"
      "application/x-rtp,media=video,encoding-name=H264,payload=108,clock-rate=90000,"
      "packetization-mode=(string)1,profile-level-id=(string)42e01f,level-asymmetry-allowed=(string)1,"
      "rtcp-fb-nack-pli=(boolean)true");
  const std::string playoutDelay = "extmap-" + std::to_string(kPlayoutDelayID);
  for (guint i = 0; i < gst_caps_get_size(video); ++i) {
    gst_structure_set(gst_caps_get_structure(video, i), playoutDelay.c_str(), G_TYPE_STRING, kPlayoutDelayURI, nullptr);
  }
  GstCaps* audio = gst_caps_from_string(
      "application/x-rtp,media=audio,encoding-name=OPUS,payload=111,clock-rate=48000,encoding-params=(string)2");
  // Transport-wide congestion feedback, as browsers offer it: one extension id
  // for the whole bundle.
  const std::string extmap = "extmap-" + std::to_string(kTransportCCID);
  for (GstCaps* caps : {video, audio}) {
    for (guint i = 0; i < gst_caps_get_size(caps); ++i) {
      gst_structure_set(gst_caps_get_structure(caps, i), extmap.c_str(), G_TYPE_STRING, kTransportCCURI, nullptr);
    }
  }
  GstWebRTCRTPTransceiver* transceiver = nullptr;
  g_signal_emit_by_name(webrtc_, "add-transceiver", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY, video, &transceiver);
  // Its jitter buffer asks for lost packets again.
  g_object_set(transceiver, "do-nack", TRUE, nullptr);
  // webrtcbin 1.22 sets each new jitter buffer of a bundle from every
  // transceiver in turn, so the audio one (without NACK) has the last word.
  GstElement* rtpbin = gst_bin_get_by_name(GST_BIN(webrtc_), "rtpbin");
  if (!rtpbin) throw std::runtime_error("webrtcbin has no rtpbin");
  g_signal_connect_after(rtpbin, "new-jitterbuffer", G_CALLBACK(&Browser::onJitterBuffer), this);
  gst_object_unref(rtpbin);
  gst_object_unref(transceiver);
  g_signal_emit_by_name(webrtc_, "add-transceiver", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY, audio, &transceiver);
  gst_object_unref(transceiver);
  gst_caps_unref(video);
  gst_caps_unref(audio);

  gst_element_set_state(pipeline_, GST_STATE_PLAYING);
  g_signal_emit_by_name(webrtc_, "create-data-channel", "control", nullptr, &channel_);
  if (!channel_) throw std::runtime_error("no data channel");
  g_signal_connect(channel_, "on-open", G_CALLBACK(&Browser::onOpen), this);
  g_signal_connect(channel_, "on-message-data", G_CALLBACK(&Browser::onData), this);
}

Browser::~Browser() {
  gst_element_set_state(pipeline_, GST_STATE_NULL);
  // The streaming threads have stopped, which GLib's locks (unseen by
  // ThreadSanitizer) made sure of; taking the locks they wrote under orders
  // their last writes before these members go.
  { std::lock_guard lock(mu_); }
  for (const Event* event : {&channelOpen, &gotBinary, &gotVideo, &gotAudio, &repaired}) (void)event->IsSet();
  g_signal_handlers_disconnect_by_data(channel_, this);
  g_signal_handlers_disconnect_by_data(webrtc_, this);
  g_object_unref(channel_);
  if (videoSink_) gst_object_unref(videoSink_);
  gst_object_unref(pipeline_);
}

std::string Browser::CreateOffer() {
  GstPromise* created = RunPromise([&](GstPromise* p) { g_signal_emit_by_name(webrtc_, "create-offer", nullptr, p); });
  GstWebRTCSessionDescription* offer = nullptr;
  gst_structure_get(gst_promise_get_reply(created), "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer, nullptr);
  gst_promise_unref(created);
  if (!offer) throw std::runtime_error("no offer");
  likeABrowser(offer->sdp);
  gst_promise_unref(
      RunPromise([&](GstPromise* p) { g_signal_emit_by_name(webrtc_, "set-local-description", offer, p); }));
  gchar* text = gst_sdp_message_as_text(offer->sdp);
  std::string sdp = text;
  g_free(text);
  gst_webrtc_session_description_free(offer);
  return sdp;
}

void Browser::SetAnswer(const std::string& sdp) {
  GstSDPMessage* message = nullptr;
  gst_sdp_message_new_from_text(sdp.c_str(), &message);
  GstWebRTCSessionDescription* answer = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, message);
  GstPromise* set =
      RunPromise([&](GstPromise* p) { g_signal_emit_by_name(webrtc_, "set-remote-description", answer, p); });
  const GstStructure* reply = gst_promise_get_reply(set);
  const bool failed = reply && gst_structure_has_field(reply, "error");
  gst_promise_unref(set);
  gst_webrtc_session_description_free(answer);
  if (failed) throw std::runtime_error("the browser refused the answer");
  {
    std::lock_guard lock(mu_);
    videoSSRC_ = videoSSRCOf(sdp);
  }
  // The RTP session's input exists once both descriptions are set.
  GstElement* rtpbin = gst_bin_get_by_name(GST_BIN(webrtc_), "rtpbin");
  if (!rtpbin) throw std::runtime_error("webrtcbin has no rtpbin");
  GstPad* arriving = gst_element_get_static_pad(rtpbin, "recv_rtp_sink_0");
  gst_object_unref(rtpbin);
  if (!arriving) throw std::runtime_error("rtpbin has no recv_rtp_sink_0");
  gst_pad_add_probe(arriving, GST_PAD_PROBE_TYPE_BUFFER, &Browser::onArriving, this, nullptr);
  gst_object_unref(arriving);
}

void Browser::AddCandidate(unsigned mline, const std::string& candidate) {
  g_signal_emit_by_name(webrtc_, "add-ice-candidate", mline, candidate.c_str());
}

void Browser::ForwardCandidates(std::function<void(unsigned, const std::string&)> sink) {
  std::vector<std::pair<unsigned, std::string>> early;
  {
    std::lock_guard lock(mu_);
    sink_ = sink;
    early.swap(candidates_);
  }
  for (const auto& [mline, candidate] : early) sink(mline, candidate);
}

void Browser::Send(const std::string& text) {
  g_signal_emit_by_name(channel_, "send-string", text.c_str());
}

bool Browser::SendBinary(const std::vector<std::uint8_t>& data) {
  GBytes* bytes = g_bytes_new(data.data(), data.size());
  GError* error = nullptr;
  const gboolean sent = gst_webrtc_data_channel_send_data_full(channel_, bytes, &error);
  g_bytes_unref(bytes);
  if (error) g_error_free(error);
  return sent;
}

bool Browser::WaitForPictures(int count, std::stop_token token) {
  std::unique_lock lock(mu_);
  return picturesChanged_.wait(lock, token, [&] { return pictures_ >= count; });
}

bool Browser::RequestKeyFrame() {
  GstPad* pad = nullptr;
  {
    std::lock_guard lock(mu_);
    if (!videoSink_) return false;
    pad = GST_PAD(gst_object_ref(videoSink_));
  }
  GstStructure* s = gst_structure_new("GstForceKeyUnit", "running-time", GST_TYPE_CLOCK_TIME, GST_CLOCK_TIME_NONE,
                                      "all-headers", G_TYPE_BOOLEAN, TRUE, "count", G_TYPE_UINT, 0, nullptr);
  const bool sent = gst_pad_push_event(pad, gst_event_new_custom(GST_EVENT_CUSTOM_UPSTREAM, s));
  gst_object_unref(pad);
  return sent;
}

std::vector<std::uint8_t> Browser::Binary() {
  std::lock_guard lock(mu_);
  return binary_;
}

void Browser::onCandidate(GstElement*, guint mline, gchar* candidate, gpointer self) {
  auto* browser = static_cast<Browser*>(self);
  std::function<void(unsigned, const std::string&)> sink;
  {
    std::lock_guard lock(browser->mu_);
    if (!browser->sink_) {
      browser->candidates_.emplace_back(mline, candidate);
      return;
    }
    sink = browser->sink_;
  }
  sink(mline, candidate);
}

void Browser::onPadAdded(GstElement*, GstPad* pad, gpointer self) {
  if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
  auto* browser = static_cast<Browser*>(self);
  GstElement* sink = gst_element_factory_make("fakesink", nullptr);
  g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
  gst_bin_add(GST_BIN(browser->pipeline_), sink);
  gst_element_sync_state_with_parent(sink);
  GstPad* sinkPad = gst_element_get_static_pad(sink, "sink");
  gst_pad_add_probe(sinkPad, GST_PAD_PROBE_TYPE_BUFFER, &Browser::onRTP, browser, nullptr);
  gst_pad_link(pad, sinkPad);
  gst_object_unref(sinkPad);
}

GstPadProbeReturn Browser::onRTP(GstPad* pad, GstPadProbeInfo* info, gpointer self) {
  auto* browser = static_cast<Browser*>(self);
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  std::uint8_t header[2] = {0, 0};
  if (gst_buffer_extract(buffer, 0, header, 2) != 2) return GST_PAD_PROBE_OK;
  const int pt = header[1] & 0x7f;
  const bool marker = (header[1] & 0x80) != 0;
  if (pt == kVideoPT) {
    std::lock_guard lock(browser->mu_);
    if (!browser->videoSink_) browser->videoSink_ = GST_PAD(gst_object_ref(pad));
  }
  if (pt == kVideoPT && marker) {
    {
      std::lock_guard lock(browser->mu_);
      ++browser->pictures_;
      browser->picturesChanged_.notify_all();
    }
    browser->gotVideo.Set();
  }
  if (pt == kAudioPT) browser->gotAudio.Set();
  return GST_PAD_PROBE_OK;
}

void Browser::onOpen(GstWebRTCDataChannel*, gpointer self) {
  static_cast<Browser*>(self)->channelOpen.Set();
}

void Browser::onData(GstWebRTCDataChannel*, GBytes* bytes, gpointer self) {
  auto* browser = static_cast<Browser*>(self);
  gsize size = 0;
  const auto* data = static_cast<const std::uint8_t*>(g_bytes_get_data(bytes, &size));
  {
    std::lock_guard lock(browser->mu_);
    browser->binary_.assign(data, data + size);
  }
  browser->gotBinary.Set();
}

std::optional<std::uint32_t> Browser::RetransmissionSSRC() {
  std::lock_guard lock(mu_);
  return retransmissionSSRC_;
}

void Browser::DropNextVideoPacket() {
  std::lock_guard lock(mu_);
  dropNext_ = true;
}

Browser::TransportSequence Browser::TransportSequenceSeen() {
  std::lock_guard lock(mu_);
  return transportSequence_;
}

Browser::PlayoutDelay Browser::PlayoutDelaySeen() {
  std::lock_guard lock(mu_);
  return playoutDelay_;
}

namespace {

// Where an RTP packet's header extension block starts (if it has one) and
// where its payload starts; 0 when the packet is too short.
std::pair<std::size_t, std::size_t> rtpLayout(const std::uint8_t* p, std::size_t size) {
  if (size < 12) return {0, 0};
  const std::size_t extension = 12 + 4 * std::size_t{p[0] & 0x0fu};
  if ((p[0] & 0x10) == 0) return {0, extension <= size ? extension : 0};
  if (size < extension + 4) return {0, 0};
  const std::size_t payload = extension + 4 + 4 * static_cast<std::size_t>((p[extension + 2] << 8) | p[extension + 3]);
  return {extension, payload <= size ? payload : 0};
}

// The bytes of header extension `id` of an RTP packet in the one-byte header
// form (RFC 8285), if it carries it.
std::optional<std::vector<std::uint8_t>> extensionBytes(const std::uint8_t* p, std::size_t size, int id) {
  const auto [extension, end] = rtpLayout(p, size);
  if (extension == 0 || end == 0 || p[extension] != 0xbe || p[extension + 1] != 0xde) return std::nullopt;
  for (std::size_t at = extension + 4; at < end;) {
    const int element = p[at] >> 4;
    const std::size_t length = (p[at] & 0x0fu) + 1;
    if (element == 0) {  // padding
      ++at;
      continue;
    }
    if (element == 15 || at + 1 + length > end) break;
    if (element == id) return std::vector<std::uint8_t>(p + at + 1, p + at + 1 + length);
    at += 1 + length;
  }
  return std::nullopt;
}

// The value of header extension `id` if it is one of two bytes.
std::optional<std::uint16_t> extensionValue(const std::uint8_t* p, std::size_t size, int id) {
  const auto bytes = extensionBytes(p, size, id);
  if (!bytes || bytes->size() != 2) return std::nullopt;
  return static_cast<std::uint16_t>(((*bytes)[0] << 8) | (*bytes)[1]);
}

}  // namespace

// What reaches the RTP session, decrypted: where a lossy network's gaps show.
GstPadProbeReturn Browser::onArriving(GstPad*, GstPadProbeInfo* info, gpointer self) {
  auto* browser = static_cast<Browser*>(self);
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  GstMapInfo map;
  if (!buffer || !gst_buffer_map(buffer, &map, GST_MAP_READ)) return GST_PAD_PROBE_OK;
  const std::uint8_t* p = map.data;
  // RTCP shares the port (its packet types are 192 to 223, RFC 5761).
  if (map.size < 12 || (p[1] >= 192 && p[1] <= 223)) {
    gst_buffer_unmap(buffer, &map);
    return GST_PAD_PROBE_OK;
  }
  const int pt = p[1] & 0x7f;
  const int seq = (p[2] << 8) | p[3];
  const std::uint32_t ssrc =
      (std::uint32_t{p[8]} << 24) | (std::uint32_t{p[9]} << 16) | (std::uint32_t{p[10]} << 8) | p[11];
  const auto transport = extensionValue(p, map.size, kTransportCCID);
  const auto delay = extensionBytes(p, map.size, kPlayoutDelayID);
  const bool zeroDelay = delay && delay->size() == 3 && (*delay)[0] == 0 && (*delay)[1] == 0 && (*delay)[2] == 0;
  // A retransmission starts its payload with the original sequence number (RFC 4588).
  const std::size_t payload = rtpLayout(p, map.size).second;
  const int original =
      pt == kVideoRTXPT && payload != 0 && payload + 2 <= map.size ? (p[payload] << 8) | p[payload + 1] : -1;
  gst_buffer_unmap(buffer, &map);

  bool drop = false;
  bool repaired = false;
  {
    std::lock_guard lock(browser->mu_);
    auto& seen = browser->transportSequence_;
    if (transport) {
      seen.ssrcs.insert(ssrc);
      seen.repeated += seen.numbers.insert(*transport).second ? 0 : 1;
    } else {
      ++seen.without;
    }
    if (pt == kVideoPT) ++(zeroDelay ? browser->playoutDelay_.zero : browser->playoutDelay_.without);
    if (pt == kVideoRTXPT) browser->retransmissionSSRC_ = ssrc;
    repaired = original >= 0 && original == browser->droppedSeq_;
    if (pt == kVideoPT && browser->dropNext_) {
      browser->dropNext_ = false;
      browser->droppedSeq_ = seq;
      drop = true;
    }
  }
  if (repaired) browser->repaired.Set();
  return drop ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
}

}  // namespace quorinth::rtc::fixture
