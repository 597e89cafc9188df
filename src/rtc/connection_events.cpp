// What the connection does on GStreamer's threads (post, nothing more) and on
// its event loop (deliver to the handlers, in order).

#include <gst/gst.h>
#include <gst/webrtc/webrtc.h>

#include <fmt/format.h>

#include "core/log.h"
#include "rtc/candidate.h"
#include "rtc/connection.h"

namespace quorinth::rtc {
namespace {

// Returns nothing for CLOSED and for any value not listed, and onConnectionState then posts
// nothing.
std::optional<PeerConnectionState> fromGst(GstWebRTCPeerConnectionState state) {
  switch (state) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_NEW:
      return PeerConnectionState::New;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING:
      return PeerConnectionState::Connecting;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED:
      return PeerConnectionState::Connected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED:
      return PeerConnectionState::Disconnected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED:
      return PeerConnectionState::Failed;
    // Closed is ours to report, after Close().
    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED:
      return std::nullopt;
  }
  return std::nullopt;
}

// A value outside the three listed states reads as New.
ICEGathererState fromGst(GstWebRTCICEGatheringState state) {
  switch (state) {
    case GST_WEBRTC_ICE_GATHERING_STATE_NEW:
      return ICEGathererState::New;
    case GST_WEBRTC_ICE_GATHERING_STATE_GATHERING:
      return ICEGathererState::Gathering;
    case GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE:
      return ICEGathererState::Complete;
  }
  return ICEGathererState::New;
}

// Fills only what the selected-pair stats carry: address, port, type, protocol and priority. Null
// strings become empty and the port is narrowed to 16 bits.
ICECandidate fromStats(const GstWebRTCICECandidateStats& stats) {
  ICECandidate c;
  c.Address = stats.ipaddr ? stats.ipaddr : "";
  c.Port = static_cast<std::uint16_t>(stats.port);
  c.Typ = stats.type ? stats.type : "";
  c.Protocol = stats.proto ? stats.proto : "";
  c.Priority = stats.prio;
  return c;
}

// The parse functions hand over both the GError and the debug string. The error goes to
// gst::TakeError for the message; the debug text is freed without being logged.
void logBusProblem(GstMessage* message) {
  GError* error = nullptr;
  gchar* debug = nullptr;
  const bool isError = GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR;
  if (isError) {
    gst_message_parse_error(message, &error, &debug);
  } else {
    gst_message_parse_warning(message, &error, &debug);
  }
  log::Printf("Warning: WebRTC pipeline {} from {}: {}", isError ? "error" : "warning",
              GST_MESSAGE_SRC_NAME(message) ? GST_MESSAGE_SRC_NAME(message) : "?", gst::TakeError(error));
  g_free(debug);
}

}  // namespace

// Installed as the bus's sync handler in Build, so it runs on the thread that posted each message,
// before that thread goes on.
GstBusSyncReply WebRTCConnection::onBusMessage(GstBus*, GstMessage* message, gpointer data) {
  // Nobody reads the bus: act on what matters here and drop everything, so
  // nothing piles up in its queue.
  switch (GST_MESSAGE_TYPE(message)) {
    case GST_MESSAGE_ERROR:
    case GST_MESSAGE_WARNING:
      logBusProblem(message);
      break;
    case GST_MESSAGE_STREAM_STATUS: {
      GstStreamStatusType type = GST_STREAM_STATUS_TYPE_CREATE;
      gst_message_parse_stream_status(message, &type, nullptr);
      const GValue* object = gst_message_get_stream_status_object(message);
      // Setting the pool on a task announced at CREATE makes it run on the connection's own
      // threads. Once teardown has cleared taskPool_ under poolMu_, tasks are left on GStreamer's
      // default pool.
      if (type == GST_STREAM_STATUS_TYPE_CREATE && object && G_VALUE_HOLDS(object, GST_TYPE_TASK)) {
        // data is the Weak from Build; once the connection is gone nothing locks, and the message
        // is only dropped.
        if (auto self = static_cast<Weak*>(data)->lock()) {
          std::lock_guard lock(self->poolMu_);
          if (self->taskPool_) gst_task_set_pool(GST_TASK(g_value_get_object(object)), self->taskPool_);
        }
      }
      break;
    }
    case GST_MESSAGE_LATENCY:
      // Payloaders come and go after the pipeline runs; without a configured
      // latency rtpsession cannot time its sender reports.
      if (auto self = static_cast<Weak*>(data)->lock()) {
        // The recalculation runs on the event loop under opMu_, so it waits for any negotiation in
        // progress and is skipped once teardown has released pipeline_.
        self->post([self] {
          std::lock_guard op(self->opMu_);
          if (self->pipeline_) gst_bin_recalculate_latency(GST_BIN(self->pipeline_));
        });
      }
      break;
    default:
      break;
  }
  // A dropped message is the handler's to release.
  gst_message_unref(message);
  return GST_BUS_DROP;
}

// Not guarded by closed_ because it runs only from the task Close posts. The handler is copied
// under mu_ and called without it, so it may call back into the connection.
void WebRTCConnection::deliverClosed() {
  std::function<void(PeerConnectionState)> handler;
  {
    std::lock_guard lock(mu_);
    handler = handlers_.state;
  }
  if (handler) handler(PeerConnectionState::Closed);
}

void WebRTCConnection::clearHandlers() {
  // Handlers may hold this connection: letting them go breaks that cycle.
  ConnectionHandlers old;
  {
    std::lock_guard lock(mu_);
    // old is destroyed when the function returns, after mu_ is released, so the handlers' captures
    // go without the lock held.
    std::swap(old, handlers_);
  }
}

void WebRTCConnection::onICECandidate(GstElement*, guint, gchar* candidate, gpointer data) {
  // The m-line index is ignored. The text is parsed on the GStreamer thread and only a valid
  // candidate is posted; a null string or a dead connection posts nothing.
  auto self = static_cast<Weak*>(data)->lock();
  if (!self || !candidate) return;
  auto parsed = ParseCandidate(candidate);
  if (!parsed) {
    log::Printf("Warning: ignoring a local ICE candidate: {}", parsed.error());
    return;
  }
  self->post([self, c = *std::move(parsed)] { self->deliverCandidate(c); });
}

void WebRTCConnection::onGatheringState(GObject* object, GParamSpec*, gpointer data) {
  auto self = static_cast<Weak*>(data)->lock();
  if (!self) return;
  GstWebRTCICEGatheringState state = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
  g_object_get(object, "ice-gathering-state", &state, nullptr);
  // The state is read and mapped at signal time and posted by value; deliverGathering drops
  // repeats.
  self->post([self, s = fromGst(state)] { self->deliverGathering(s); });
}

void WebRTCConnection::onConnectionState(GObject* object, GParamSpec*, gpointer data) {
  auto self = static_cast<Weak*>(data)->lock();
  if (!self) return;
  GstWebRTCPeerConnectionState state = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
  g_object_get(object, "connection-state", &state, nullptr);
  const auto mapped = fromGst(state);
  if (!mapped) return;
  self->post([self, s = *mapped] { self->deliverState(s); });
}

void WebRTCConnection::onDataChannel(GstElement*, GstWebRTCDataChannel* channel, gpointer data) {
  auto self = static_cast<Weak*>(data)->lock();
  if (!self || !channel) return;
  // The poster holds only a weak reference and returns false when the connection is gone or its
  // loop refuses the task.
  auto state = std::make_shared<ChannelState>(channel, [weak = Weak(self)](std::function<void()> task) {
    auto core = weak.lock();
    return core && core->post(std::move(task));
  });
  state->SetOnClosedByPeer([weak = Weak(self)] {
    if (auto core = weak.lock()) core->channelClosedByPeer();
  });
  // Hook up at once: messages that come before anyone listens wait.
  state->Connect();
  {
    std::lock_guard lock(self->mu_);
    // A channel announced after Close is neither stored nor delivered.
    if (self->closed_) return;
    self->channels_.push_back(state);
  }
  // Stored in channels_ before delivery is posted, so channelClosedByPeer counts it from the
  // start.
  self->post([self, state] { self->deliverChannel(state); });
}

void WebRTCConnection::onSelectedPair(GstWebRTCICETransport*, gpointer data) {
  auto self = static_cast<Weak*>(data)->lock();
  if (!self) return;
  self->post([self] { self->deliverSelectedPair(); });
}

void WebRTCConnection::deliverCandidate(const std::optional<ICECandidate>& candidate) {
  std::function<void(const std::optional<ICECandidate>&)> handler;
  {
    std::lock_guard lock(mu_);
    // A null candidate means end of candidates. It is passed on once, after which endOfCandidates_
    // stops every later delivery, candidate or not.
    if (closed_ || endOfCandidates_) return;
    if (!candidate) endOfCandidates_ = true;
    handler = handlers_.candidate;
  }
  if (handler) handler(candidate);
}

void WebRTCConnection::deliverGathering(ICEGathererState state) {
  std::function<void(ICEGathererState)> handler;
  {
    std::lock_guard lock(mu_);
    // Repeats are dropped against lastGathering_, so Gathering reported twice reaches the handler
    // once.
    if (closed_ || state == lastGathering_) return;
    lastGathering_ = state;
    handler = handlers_.gathering;
  }
  if (handler) handler(state);
  // On Complete the handler sees the state first, then the end-of-candidates null, unless that was
  // already delivered.
  if (state == ICEGathererState::Complete) deliverCandidate(std::nullopt);
}

void WebRTCConnection::deliverState(PeerConnectionState state) {
  std::function<void(PeerConnectionState)> handler;
  {
    std::lock_guard lock(mu_);
    // lastState_ both filters repeats and tells associationLost whether the session currently
    // reads as connected.
    if (closed_ || state == lastState_) return;
    lastState_ = state;
    handler = handlers_.state;
  }
  // The pair first: the Connected handler decides on it (loopback peers).
  if (state == PeerConnectionState::Connected) {
    deliverSelectedPair();
    // Tried here and in deliverChannel, because watchTransportEnd does nothing until webrtcbin has
    // an SCTP transport.
    watchTransportEnd();
  }
  if (handler) handler(state);
}

void WebRTCConnection::deliverChannel(const std::shared_ptr<ChannelState>& channel) {
  std::function<void(std::shared_ptr<DataChannel>)> handler;
  // Built before taking mu_; a handle made after Close is discarded with no handler call.
  auto handle = std::make_shared<GstDataChannel>(channel);
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    handler = handlers_.channel;
    handles_.push_back(handle);
  }
  watchTransportEnd();
  if (handler) handler(handle);
}

void WebRTCConnection::watchTransportEnd() {
  // watchingTransportEnd_ is set only once an SCTP transport is found, so a call that finds none
  // leaves the next call free to try again, and the signals are connected at most once.
  if (closed() || watchingTransportEnd_ || !webrtc_) return;
  GstWebRTCSCTPTransport* sctp = nullptr;
  g_object_get(webrtc_, "sctp-transport", &sctp, nullptr);
  if (!sctp) return;
  gst::Ref<GstWebRTCSCTPTransport> sctpRef(sctp);
  watchingTransportEnd_ = true;
  // The SCTP signal is connected even if no DTLS transport turns up; connectSignal keeps each
  // object referenced until teardown.
  connectSignal(sctp, "notify::state", G_CALLBACK(&WebRTCConnection::onTransportState));
  GstWebRTCDTLSTransport* dtls = nullptr;
  g_object_get(sctp, "transport", &dtls, nullptr);
  if (dtls) {
    gst::Ref<GstWebRTCDTLSTransport> dtlsRef(dtls);
    connectSignal(dtls, "notify::state", G_CALLBACK(&WebRTCConnection::onTransportState));
  }
}

void WebRTCConnection::onTransportState(GObject* object, GParamSpec*, gpointer data) {
  auto self = static_cast<Weak*>(data)->lock();
  if (!self) return;
  // Read as a plain integer because the enum type depends on which transport sent it. For DTLS
  // both closed and failed count as ended; for SCTP only closed does.
  gint state = 0;
  g_object_get(object, "state", &state, nullptr);
  const bool ended = GST_IS_WEBRTC_DTLS_TRANSPORT(object) ? (state == GST_WEBRTC_DTLS_TRANSPORT_STATE_CLOSED ||
                                                             state == GST_WEBRTC_DTLS_TRANSPORT_STATE_FAILED)
                                                          : state == GST_WEBRTC_SCTP_TRANSPORT_STATE_CLOSED;
  if (ended) self->post([self] { self->associationLost(); });
}

void WebRTCConnection::associationLost() {
  {
    std::lock_guard lock(mu_);
    // Only a connection that last read Connected moves to Disconnected. After that, a second
    // transport signal returns here.
    if (closed_ || lastState_ != PeerConnectionState::Connected) return;
  }
  // webrtcbin keeps reporting connected after the viewer closed its side,
  // until ICE times out long after; the viewer's close ends the association
  // and the DTLS session at once.
  log::Print("The viewer's transport closed: treating the connection as disconnected");
  deliverState(PeerConnectionState::Disconnected);
}

void WebRTCConnection::channelClosedByPeer() {
  // webrtcbin does not notice a viewer that closed its peer connection: ICE
  // stays connected until keep-alives time out, long after. The viewer's
  // close does end the SCTP association, which closes every channel it
  // opened; once none is left the peer is gone.
  {
    std::lock_guard lock(mu_);
    // With no channel at all nothing can be concluded, and one channel still open means the viewer
    // may still be there.
    if (closed_ || channels_.empty()) return;
    for (const auto& channel : channels_) {
      if (!channel->closed()) return;
    }
  }
  log::Print("The viewer closed every data channel: treating the connection as disconnected");
  deliverState(PeerConnectionState::Disconnected);
}

gst::Ref<GstWebRTCICETransport> WebRTCConnection::findICETransport() {
  // With max-bundle every transceiver and the SCTP association share one
  // DTLS transport and so one ICE transport.
  GstWebRTCDTLSTransport* dtls = nullptr;
  GArray* transceivers = nullptr;
  g_signal_emit_by_name(webrtc_, "get-transceivers", &transceivers);
  if (transceivers) {
    // The first sender with a transport wins. Each sender reference is released, and the transport
    // reference is kept until its ICE transport is read.
    for (guint i = 0; i < transceivers->len && !dtls; ++i) {
      auto* transceiver = g_array_index(transceivers, GstWebRTCRTPTransceiver*, i);
      GstWebRTCRTPSender* sender = nullptr;
      g_object_get(transceiver, "sender", &sender, nullptr);
      if (!sender) continue;
      g_object_get(sender, "transport", &dtls, nullptr);
      gst_object_unref(sender);
    }
    g_array_unref(transceivers);
  }
  // When no transceiver yields a transport, the SCTP association's DTLS transport is used instead.
  if (!dtls) {
    GstWebRTCSCTPTransport* sctp = nullptr;
    g_object_get(webrtc_, "sctp-transport", &sctp, nullptr);
    if (sctp) {
      g_object_get(sctp, "transport", &dtls, nullptr);
      gst_object_unref(sctp);
    }
  }
  // Returns null while neither source has a transport yet.
  if (!dtls) return nullptr;
  GstWebRTCICETransport* ice = nullptr;
  g_object_get(dtls, "transport", &ice, nullptr);
  gst_object_unref(dtls);
  return gst::Ref<GstWebRTCICETransport>(ice);
}

void WebRTCConnection::watchSelectedPair() {
  // watchedTransport_ is set only once a transport is found, so the signal is connected at most
  // once and later calls return at once.
  if (closed() || watchedTransport_ || !webrtc_) return;
  auto transport = findICETransport();
  if (!transport) return;
  watchedTransport_ = transport.get();
  connectSignal(transport.get(), "on-selected-candidate-pair-change", G_CALLBACK(&WebRTCConnection::onSelectedPair));
}

void WebRTCConnection::deliverSelectedPair() {
  if (closed() || !webrtc_) return;
  // Called here too, so delivering a pair at Connected starts the watch if the attempt posted by
  // SetLocalDescription found no transport.
  watchSelectedPair();
  auto transport = findICETransport();
  if (!transport) return;
  GstWebRTCICEStream* stream = nullptr;
  g_object_get(transport.get(), "stream", &stream, nullptr);
  if (!stream) return;
  gst::Ref<GstWebRTCICEStream> streamRef(stream);
  GstWebRTCICE* ice = nullptr;
  g_object_get(webrtc_, "ice-agent", &ice, nullptr);
  if (!ice) return;
  gst::Ref<GstWebRTCICE> iceRef(ice);
  GstWebRTCICECandidateStats* local = nullptr;
  GstWebRTCICECandidateStats* remote = nullptr;
  // Either stats pointer may come back set even when the call fails, so each is freed on its own.
  if (!gst_webrtc_ice_get_selected_pair(ice, stream, &local, &remote) || !local || !remote) {
    if (local) gst_webrtc_ice_candidate_stats_free(local);
    if (remote) gst_webrtc_ice_candidate_stats_free(remote);
    return;
  }
  CandidatePair pair{fromStats(*local), fromStats(*remote)};
  gst_webrtc_ice_candidate_stats_free(local);
  gst_webrtc_ice_candidate_stats_free(remote);

  // The key holds both endpoints' addresses and ports, in the form "<local>:<port>
  // <remote>:<port>", so a pair change that keeps the same endpoints is not reported again.
  const std::string key =
      fmt::format("{}:{} {}:{}", pair.Local.Address, pair.Local.Port, pair.Remote.Address, pair.Remote.Port);
  std::function<void(const CandidatePair&)> handler;
  {
    std::lock_guard lock(mu_);
    if (closed_ || key == lastPair_) return;
    lastPair_ = key;
    handler = handlers_.pair;
  }
  if (handler) handler(pair);
}

}  // namespace quorinth::rtc
