/*
 * Drives one webrtcbin inside a private pipeline as the answering side of a WebRTC session. Build
 * creates the pipeline, clock, task pool, bus handler and ICE setup, then starts it. AddTrack
 * registers at most one H.264 and one Opus track before the offer. SetRemoteDescription attaches
 * them and applies the offer; CreateAnswer and SetLocalDescription finish negotiation and start
 * the tracks. Each promise-taking webrtcbin action goes through runPromise, which Close can wake.
 * opMu_ serialises these operations with teardown; mu_ guards closed_, the lists and the handlers,
 * and where both are taken opMu_ comes first.
 */
#include "rtc/connection.h"

#include <gst/sdp/sdp.h>
#include <nice/agent.h>
#include <nice/interfaces.h>

#include <algorithm>
#include <chrono>

#include "core/log.h"
#include "core/resolve.h"
#include "rtc/answer.h"
#include "rtc/ice_servers.h"
#include "rtc/offer.h"

namespace quorinth::rtc {
namespace {

// webrtcbin always replies; this only keeps a caller from hanging on a fault.
constexpr auto kPromiseGuard = std::chrono::seconds(30);

}  // namespace

// Releases in the order teardown uses: the pipeline stops before the signal handlers go, and each
// signals_ entry gives back the instance reference that connectSignal took.
WebRTCConnection::~WebRTCConnection() {
  // Teardown normally ran on the event thread; this covers a connection whose
  // event thread never got to it.
  if (pipeline_) gst_element_set_state(pipeline_, GST_STATE_NULL);
  for (auto& [instance, id] : signals_) {
    g_signal_handler_disconnect(instance, id);
    g_object_unref(instance);
  }
  if (webrtc_) gst_object_unref(webrtc_);
  if (pipeline_) gst_object_unref(pipeline_);
}

namespace {

// webrtcbin's libnice agent, or null.
gst::Ref<NiceAgent> NiceAgentOf(GstElement* webrtc) {
  // Each g_object_get of an object property hands back a new reference. iceRef drops the one on
  // the ICE object at return, and the agent's reference goes to the caller inside the returned
  // Ref.
  GstWebRTCICE* ice = nullptr;
  g_object_get(webrtc, "ice-agent", &ice, nullptr);
  if (!ice) return nullptr;
  gst::Ref<GstWebRTCICE> iceRef(ice);
  NiceAgent* agent = nullptr;
  g_object_get(ice, "agent", &agent, nullptr);
  return gst::Ref<NiceAgent>(agent);
}

}  // namespace

void WebRTCConnection::connectSignal(gpointer instance, const char* signal, GCallback callback) {
  // The callback gets only a weak pointer, so a signal that fires after the connection is gone
  // finds nothing to lock. The instance is referenced so that the later disconnect acts on a live
  // object.
  const gulong id = gst::Connect(instance, signal, callback, Weak(weak_from_this()));
  signals_.emplace_back(G_OBJECT(g_object_ref(instance)), id);
}

Status WebRTCConnection::Build() {
  std::lock_guard op(opMu_);
  // On an early return below, whatever members are already set are released by the destructor.
  pipeline_ = gst_pipeline_new(nullptr);
  if (!pipeline_) return Fail("could not create a pipeline");
  gst_object_ref_sink(pipeline_);
  GstElement* webrtc = gst_element_factory_make("webrtcbin", nullptr);
  if (!webrtc) return Fail("could not create webrtcbin");
  // The floating reference is sunk so webrtc_ owns one of its own besides the one the bin takes in
  // gst_bin_add; it stays valid until teardown drops it.
  webrtc_ = GST_ELEMENT(gst_object_ref_sink(webrtc));
  if (!gst_bin_add(GST_BIN(pipeline_), webrtc_)) return Fail("could not add webrtcbin to the pipeline");
  g_object_set(webrtc_, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);

  // Sample times are steady_clock times: run the pipeline on the monotonic
  // system clock so running time is that clock minus the base time.
  GstClock* clock = gst_system_clock_obtain();
  g_object_set(clock, "clock-type", GST_CLOCK_TYPE_MONOTONIC, nullptr);
  gst_pipeline_use_clock(GST_PIPELINE(pipeline_), clock);
  // The pipeline holds its own reference once told to use the clock, so the one from
  // gst_system_clock_obtain is dropped here.
  gst_object_unref(clock);
  // The pipeline's streaming threads come from a pool of its own, so they end
  // with the connection instead of idling in GStreamer's shared pool.
  GstTaskPool* pool = gst_task_pool_new();
  GError* poolError = nullptr;
  gst_task_pool_prepare(pool, &poolError);
  // A pool that fails to prepare is released here and never stored, so no task is ever put in it.
  if (poolError) {
    gst_object_unref(pool);
    return Fail(Errorf("could not prepare a task pool: {}", gst::TakeError(poolError)));
  }
  {
    std::lock_guard lock(poolMu_);
    // Stored before the bus handler below is installed, so every stream-status message it handles
    // already finds the pool.
    taskPool_ = pool;
  }
  gst::Ref<GstBus> bus(gst_pipeline_get_bus(GST_PIPELINE(pipeline_)));
  // A sync handler runs on whichever thread posts each message. Its data is a heap weak pointer,
  // deleted by the destroy notify when the handler is replaced or the bus is freed.
  gst_bus_set_sync_handler(bus.get(), &WebRTCConnection::onBusMessage, new Weak(weak_from_this()),
                           [](gpointer p) { delete static_cast<Weak*>(p); });

  // Unusable URLs come back in Skipped and are only logged. The STUN server and every accepted
  // TURN server are set before the pipeline starts.
  const auto plan = PlanICEServers(configuration_.ICEServers);
  for (const auto& skipped : plan.Skipped) log::Printf("Warning: skipping ICE server URL {}", skipped);
  if (!plan.STUNServer.empty()) g_object_set(webrtc_, "stun-server", plan.STUNServer.c_str(), nullptr);
  for (const auto& turn : plan.TURNServers) {
    // Names were resolved before the stack was built, where the caller can
    // abandon the lookup (ResolveTURNHosts); one left here would block.
    if (!IsIPLiteral(turn.Host)) {
      log::Printf("Warning: skipping ICE server URL {}: {} is not an address", turn.URL, turn.Host);
      continue;
    }
    const std::string& uri = turn.URI;
    gboolean added = FALSE;
    // add-turn-server reports through its return value whether webrtcbin took the URI.
    g_signal_emit_by_name(webrtc_, "add-turn-server", uri.c_str(), &added);
    if (!added) log::Printf("Warning: skipping ICE server URL {}: webrtcbin refused it", turn.URL);
  }
  if (configuration_.GatherLoopback) gatherLoopback();
  checkPeerIsThere();

  // The signals are connected while the pipeline is still stopped, so they are in place before it
  // goes to PLAYING.
  connectSignal(webrtc_, "on-ice-candidate", G_CALLBACK(&WebRTCConnection::onICECandidate));
  connectSignal(webrtc_, "notify::ice-gathering-state", G_CALLBACK(&WebRTCConnection::onGatheringState));
  connectSignal(webrtc_, "notify::connection-state", G_CALLBACK(&WebRTCConnection::onConnectionState));
  connectSignal(webrtc_, "on-data-channel", G_CALLBACK(&WebRTCConnection::onDataChannel));

  // On failure the built pipeline stays in pipeline_, and teardown or the destructor sets it to
  // NULL and releases it.
  if (gst_element_set_state(pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    return Fail("could not start the WebRTC pipeline");
  }
  return {};
}

void WebRTCConnection::checkPeerIsThere() {
  // Keep-alives that need an answer: a viewer that vanished without closing
  // (or whose close went unseen) then fails ICE, instead of the session
  // reading connected for good.
  auto agentRef = NiceAgentOf(webrtc_);
  if (!agentRef) return;
  NiceAgent* agent = agentRef.get();
  g_object_set(agent, "keepalive-conncheck", TRUE, nullptr);
}

void WebRTCConnection::gatherLoopback() {
  // Once any local address is given, libnice gathers on those alone: give it
  // the usual interfaces and loopback too.
  auto agentRef = NiceAgentOf(webrtc_);
  if (!agentRef) return;
  NiceAgent* agent = agentRef.get();
  std::vector<std::string> addresses;
  GList* ips = nice_interfaces_get_local_ips(FALSE);
  for (GList* l = ips; l; l = l->next) addresses.emplace_back(static_cast<const char*>(l->data));
  g_list_free_full(ips, g_free);
  if (std::find(addresses.begin(), addresses.end(), "127.0.0.1") == addresses.end()) {
    addresses.emplace_back("127.0.0.1");
  }
  for (const auto& address : addresses) {
    NiceAddress addr;
    nice_address_init(&addr);
    // An address that libnice cannot parse is skipped rather than failing the build.
    if (nice_address_set_from_string(&addr, address.c_str())) nice_agent_add_local_address(agent, &addr);
  }
}

Result<std::shared_ptr<SampleTrack>> WebRTCConnection::AddTrack(const TrackSpec& spec) {
  std::string mime = spec.MimeType;
  // The type is compared lower-cased, so "Video/H264" and "audio/OPUS" are accepted; the error
  // quotes the type as given.
  std::transform(mime.begin(), mime.end(), mime.begin(), [](unsigned char c) { return std::tolower(c); });
  GstSampleTrack::Kind kind;
  if (mime == "video/h264") {
    kind = GstSampleTrack::Kind::Video;
  } else if (mime == "audio/opus") {
    kind = GstSampleTrack::Kind::Audio;
  } else {
    return Fail(Errorf("unsupported track codec \"{}\"", spec.MimeType));
  }
  std::lock_guard op(opMu_);
  // Checked under opMu_, which SetRemoteDescription holds while it attaches tracks and sets
  // offerApplied_, so no track is added halfway through that.
  if (offerApplied_) return Fail("tracks must be added before the offer is applied");
  std::lock_guard lock(mu_);
  if (closed_) return Fail(kClosed, "the peer connection is closed");
  for (const auto& track : tracks_) {
    // One track per kind: a second "video/h264" fails while the first one stands.
    if (track->kind() == kind) return Fail(Errorf("a {} track was already added", spec.MimeType));
  }
  auto track = std::make_shared<GstSampleTrack>(kind, spec);
  tracks_.push_back(track);
  return track;
}

void WebRTCConnection::onPromiseChanged(GstPromise*, gpointer data) {
  // data is the heap shared_ptr made in runPromise, so the PromiseWait outlives runPromise when
  // webrtcbin replies late; the promise's destroy notify deletes it.
  auto& wait = **static_cast<std::shared_ptr<PromiseWait>*>(data);
  std::lock_guard lock(wait.mu);
  wait.done = true;
  wait.cv.notify_all();
}

Result<GstStructure*> WebRTCConnection::runPromise(const std::function<void(GstPromise*)>& emit,
                                                   gst::PromiseRef& holder, std::string_view what) {
  // The wait is registered in waits_ before the signal is emitted, so a Close on another thread
  // can wake it. On a connection already closed, nothing is emitted.
  auto wait = std::make_shared<PromiseWait>();
  {
    std::lock_guard lock(mu_);
    if (closed_) return Fail(kClosed, "the peer connection is closed");
    waits_.push_back(wait);
  }
  // The promise lives in the caller's holder because the returned reply structure belongs to it
  // and stays valid only as long as holder does.
  holder.reset(
      gst_promise_new_with_change_func(&WebRTCConnection::onPromiseChanged, new std::shared_ptr<PromiseWait>(wait),
                                       [](gpointer p) { delete static_cast<std::shared_ptr<PromiseWait>*>(p); }));
  emit(holder.get());
  bool done = false;
  bool cancelled = false;
  {
    std::unique_lock lock(wait->mu);
    // Wakes on webrtcbin's reply, on Close's Cancel, or after kPromiseGuard; the predicate also
    // covers spurious wakeups.
    wait->cv.wait_for(lock, kPromiseGuard, [&] { return wait->done || wait->cancelled; });
    done = wait->done;
    cancelled = wait->cancelled;
  }
  {
    std::lock_guard lock(mu_);
    // Removed on every path, so waits_ holds only waits still in progress.
    std::erase(waits_, wait);
  }
  if (!done) {
    // Interrupting the promise lets a late reply from webrtcbin go nowhere instead of reaching a
    // wait that was given up.
    gst_promise_interrupt(holder.get());
    if (cancelled) return Fail(kClosed, Errorf("{}: the peer connection was closed", what).Message());
    return Fail(kTimeout, Errorf("{}: webrtcbin did not reply", what).Message());
  }
  // done is set only after webrtcbin changed the promise, so this wait returns at once with its
  // result.
  if (gst_promise_wait(holder.get()) != GST_PROMISE_RESULT_REPLIED) return Fail(Errorf("{}: no reply", what));
  auto* reply = const_cast<GstStructure*>(gst_promise_get_reply(holder.get()));
  // A reply may be null for actions that give no result. Only an "error" field turns it into a
  // failure, with the GError's message appended to what.
  if (reply && gst_structure_has_field(reply, "error")) {
    GError* error = nullptr;
    gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr);
    return Fail(Errorf("{}: {}", what, gst::TakeError(error)));
  }
  return reply;
}

Status WebRTCConnection::SetRemoteDescription(const SessionDescription& description) {
  std::lock_guard op(opMu_);
  if (closed()) return Fail(kClosed, "the peer connection is closed");
  if (offerApplied_) return Fail("the offer was already applied; renegotiation is not supported");
  // Formats are chosen from the offer text before anything is built, so an offer with nothing
  // usable fails with the pipeline unchanged.
  auto choice = ChooseOfferFormats(description.SDP);
  if (!choice) return Fail(Wrap(std::move(choice.error()), "could not use the offer"));
  GstSDPMessage* sdp = nullptr;
  if (gst_sdp_message_new_from_text(description.SDP.c_str(), &sdp) != GST_SDP_OK) {
    return Fail("the offer is not valid SDP");
  }
  // The offer is applied as an offer whatever its type says: this side only
  // ever answers.
  GstWebRTCSessionDescription* offer = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, sdp);

  std::vector<std::shared_ptr<GstSampleTrack>> tracks;
  {
    std::lock_guard lock(mu_);
    tracks = tracks_;
    // mids_ is kept for AddICECandidate, which maps a candidate's mid to its m-line index through
    // it.
    mids_ = choice->Mids;
  }
  // webrtcbin 1.22 makes no transceivers from an offer: link each track to the
  // pad of its m-line first, pinned to the offered format.
  for (const auto& track : tracks) {
    const bool video = track->kind() == GstSampleTrack::Kind::Video;
    const auto& format = video ? choice->Video : choice->Audio;
    if (!format) {
      log::Printf("Warning: the offer has no {} we can send on; track \"{}\" stays silent",
                  video ? "H.264 video" : "Opus audio", track->spec().ID);
      continue;
    }
    // A track with no offered format stays unattached but still counts as added. An attach failure
    // fails the whole offer.
    if (auto st = track->Attach(GST_BIN(pipeline_), webrtc_, *format); !st) {
      gst_webrtc_session_description_free(offer);
      return Fail(Wrap(std::move(st.error()), Errorf("could not attach track \"{}\"", track->spec().ID).Message()));
    }
  }

  gst::PromiseRef promise;
  auto reply = runPromise([&](GstPromise* p) { g_signal_emit_by_name(webrtc_, "set-remote-description", offer, p); },
                          promise, "could not apply the offer");
  gst_webrtc_session_description_free(offer);
  if (!reply) return Fail(std::move(reply.error()));
  // Set only on success, so a failed offer may be applied again; CreateAnswer requires this flag.
  offerApplied_ = true;
  return {};
}

Result<SessionDescription> WebRTCConnection::CreateAnswer() {
  std::lock_guard op(opMu_);
  if (closed()) return Fail(kClosed, "the peer connection is closed");
  if (!offerApplied_) return Fail("no offer to answer");
  gst::PromiseRef promise;
  auto reply = runPromise([&](GstPromise* p) { g_signal_emit_by_name(webrtc_, "create-answer", nullptr, p); }, promise,
                          "could not create the answer");
  if (!reply) return Fail(std::move(reply.error()));
  GstWebRTCSessionDescription* answer = nullptr;
  // gst_structure_get copies the boxed answer, which is freed once its text is taken. A null reply
  // and a missing field both give the same error.
  if (!*reply || !gst_structure_get(*reply, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer, nullptr) ||
      !answer) {
    return Fail("could not create the answer: webrtcbin gave none");
  }
  // The SDP is edited before it is written out, so the text handed back already has the
  // max-message-size and feedback changes.
  FinishAnswer(answer->sdp);
  gchar* text = gst_sdp_message_as_text(answer->sdp);
  SessionDescription out{"answer", text ? text : ""};
  g_free(text);
  gst_webrtc_session_description_free(answer);
  return out;
}

Status WebRTCConnection::SetLocalDescription(const SessionDescription& description) {
  std::lock_guard op(opMu_);
  if (closed()) return Fail(kClosed, "the peer connection is closed");
  GstWebRTCSDPType type;
  // Only an answer or a provisional answer is accepted, since this side only answers; "offer"
  // fails.
  if (description.Type == "answer") {
    type = GST_WEBRTC_SDP_TYPE_ANSWER;
  } else if (description.Type == "pranswer") {
    type = GST_WEBRTC_SDP_TYPE_PRANSWER;
  } else {
    return Fail(Errorf("the local description must be an answer, not \"{}\"", description.Type));
  }
  GstSDPMessage* sdp = nullptr;
  if (gst_sdp_message_new_from_text(description.SDP.c_str(), &sdp) != GST_SDP_OK) {
    return Fail("the answer is not valid SDP");
  }
  GstWebRTCSessionDescription* answer = gst_webrtc_session_description_new(type, sdp);
  gst::PromiseRef promise;
  auto reply = runPromise([&](GstPromise* p) { g_signal_emit_by_name(webrtc_, "set-local-description", answer, p); },
                          promise, "could not apply the answer");
  gst_webrtc_session_description_free(answer);
  if (!reply) return Fail(std::move(reply.error()));

  // Read after the answer is applied, with the pipeline already playing. Each track gets this base
  // time so its steady-clock sample times convert to running time.
  const GstClockTime baseTime = gst_element_get_base_time(pipeline_);
  std::vector<std::shared_ptr<GstSampleTrack>> tracks;
  {
    std::lock_guard lock(mu_);
    tracks = tracks_;
  }
  for (const auto& track : tracks) track->Start(baseTime);
  gst_bin_recalculate_latency(GST_BIN(pipeline_));
  // The ICE transport exists once the answer is set. Watching its selected pair is posted to the
  // event thread, which owns watchedTransport_.
  post([self = shared_from_this()] { self->watchSelectedPair(); });
  return {};
}

Status WebRTCConnection::AddICECandidate(const ICECandidateInit& candidate) {
  // End of candidates: libnice needs no word of it.
  if (candidate.Candidate.empty()) return {};
  // Only a real candidate reaches the closed_ check; the empty one above is accepted even after
  // Close.
  std::lock_guard op(opMu_);
  unsigned mline = 0;
  {
    std::lock_guard lock(mu_);
    if (closed_) return Fail(kClosed, "the peer connection is closed");
    if (candidate.SDPMLineIndex) {
      mline = *candidate.SDPMLineIndex;
    } else if (candidate.SDPMid) {
      const auto it = std::find(mids_.begin(), mids_.end(), *candidate.SDPMid);
      if (it != mids_.end()) mline = static_cast<unsigned>(it - mids_.begin());
    }
  }
  g_signal_emit_by_name(webrtc_, "add-ice-candidate", mline, candidate.Candidate.c_str());
  return {};
}

void WebRTCConnection::Close() {
  std::vector<std::shared_ptr<GstSampleTrack>> tracks;
  std::vector<std::shared_ptr<PromiseWait>> waits;
  {
    std::lock_guard lock(mu_);
    // closed_ is set only once, so a second Close, or a Shutdown after Close, posts no second
    // teardown.
    if (closed_) return;
    closed_ = true;
    tracks = tracks_;
    waits = waits_;
  }
  // Tracks stop and pending promises wake outside mu_, so a negotiation blocked in runPromise
  // returns kClosed without waiting out the guard.
  for (const auto& track : tracks) track->Stop();
  for (const auto& wait : waits) wait->Cancel();
  // Teardown and the Closed state run on the event thread, after whatever
  // handler called Close has returned.
  loop_.PostLast([self = shared_from_this()] {
    // The handlers are cleared only after the Closed state has been delivered to them.
    self->teardown();
    self->deliverClosed();
    self->clearHandlers();
  });
}

void WebRTCConnection::Shutdown() {
  Close();
  // Finish is passed false when gst::OnStreamingThread reports the caller to be a GStreamer
  // streaming thread.
  loop_.Finish(!gst::OnStreamingThread::Active());
}

void WebRTCConnection::teardown() {
  std::lock_guard op(opMu_);
  std::vector<std::shared_ptr<GstSampleTrack>> tracks;
  std::vector<std::shared_ptr<ChannelState>> channels;
  std::vector<std::shared_ptr<DataChannel>> handles;
  {
    std::lock_guard lock(mu_);
    // The lists are emptied under mu_ and worked on after it is released, so nothing below runs
    // while mu_ is held.
    tracks.swap(tracks_);
    channels.swap(channels_);
    handles.swap(handles_);
  }
  for (const auto& track : tracks) track->Stop();
  if (pipeline_) {
    // The pipeline is set to NULL first, so streaming has stopped before the bus handler and the
    // signal handlers are removed.
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    gst::Ref<GstBus> bus(gst_pipeline_get_bus(GST_PIPELINE(pipeline_)));
    gst_bus_set_sync_handler(bus.get(), nullptr, nullptr, nullptr);
  }
  for (auto& [instance, id] : signals_) {
    g_signal_handler_disconnect(instance, id);
    g_object_unref(instance);
  }
  signals_.clear();
  // watchedTransport_ held no reference of its own; the one in signals_ was just dropped, so the
  // pointer is cleared along with it.
  watchedTransport_ = nullptr;
  // Channels are told to close while webrtc_ is still held.
  for (const auto& channel : channels) channel->CloseFromConnection();
  // std::exchange leaves both members null, so the destructor finds nothing more to release.
  if (webrtc_) gst_object_unref(std::exchange(webrtc_, nullptr));
  if (pipeline_) gst_object_unref(std::exchange(pipeline_, nullptr));
  GstTaskPool* pool = nullptr;
  {
    std::lock_guard lock(poolMu_);
    pool = std::exchange(taskPool_, nullptr);
  }
  if (pool) {
    // Every task stopped with the pipeline; this joins their idle threads.
    gst_task_pool_cleanup(pool);
    gst_object_unref(pool);
  }
}

}  // namespace quorinth::rtc
