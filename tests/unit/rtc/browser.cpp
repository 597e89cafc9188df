#include "browser.h"

#include <gst/sdp/sdp.h>
#include <nice/agent.h>

#include <stdexcept>

namespace quorinth::rtc::fixture {

GstPromise* RunPromise(const std::function<void(GstPromise*)>& emit) {
  GstPromise* promise = gst_promise_new();
  emit(promise);
  if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) throw std::runtime_error("promise not replied");
  return promise;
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
  GstCaps* audio = gst_caps_from_string(
      "application/x-rtp,media=audio,encoding-name=OPUS,payload=111,clock-rate=48000,encoding-params=(string)2");
  GstWebRTCRTPTransceiver* transceiver = nullptr;
  g_signal_emit_by_name(webrtc_, "add-transceiver", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY, video, &transceiver);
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

}  // namespace quorinth::rtc::fixture
