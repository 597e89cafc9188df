#include "networking/connection_orchestrator.h"

#include <fmt/format.h>

#include "core/json.h"
#include "core/log.h"
#include "core/process.h"
#include "networking/data_channel/data_channel.h"

namespace quorinth::networking {
namespace {

std::string Describe(const desktop::WindowInfo& w) {
  return fmt::format("{{ExePath:{} Title:{} PID:{} HWND:{}}}", w.ExePath, w.Title, w.PID, w.HWND);
}

signaling::StreamReadiness Ready() {
  return {true, {}, nullptr};
}

signaling::StreamReadiness NotReady(std::string_view reason, json::Value data = nullptr) {
  return {false, std::string(reason), std::move(data)};
}

}  // namespace

std::string_view String(ConnectionStatus status) {
  switch (status) {
    case ConnectionStatus::Disconnected:
      return "Disconnected";
    case ConnectionStatus::Peerless:
      return "Peerless";
    case ConnectionStatus::AwaitingOffer:
      return "AwaitingOffer";
    case ConnectionStatus::TrickleICE:
      return "TrickleICE";
    case ConnectionStatus::Connected:
      return "Connected";
  }
  return "Unknown";
}

std::shared_ptr<ConnectionOrchestrator> ConnectionOrchestrator::Create(
    std::shared_ptr<desktop::WindowCatalogue> catalogue, MediaServices media) {
  if (!media.Input.Key) media.Input = SystemInputInjector();
  return std::shared_ptr<ConnectionOrchestrator>(new ConnectionOrchestrator(std::move(catalogue), std::move(media)));
}

ConnectionOrchestrator::ConnectionOrchestrator(std::shared_ptr<desktop::WindowCatalogue> catalogue, MediaServices media)
    : catalogue_(std::move(catalogue)), media_(std::make_shared<const MediaServices>(std::move(media))) {}

Status ConnectionOrchestrator::Connect(const std::string& url, const signaling::DialOptions& options,
                                       std::stop_token token) {
  // The dial ends with the caller's token or with Close, whichever comes first.
  auto dial = std::make_shared<std::stop_source>();
  std::stop_callback forward(token, [dial] { dial->request_stop(); });
  {
    std::lock_guard lock(mu_);
    dials_.push_back(dial);
  }
  auto ws = signaling::DialWebSocket(url, options, dial->get_token());
  {
    std::lock_guard lock(mu_);
    std::erase(dials_, dial);
  }
  if (!ws) return Fail(std::move(ws.error()));
  log::Printf("Connected to {}", url);

  // Every handler owns the orchestrator: the reader may still run them after the
  // application has moved on to a new orchestrator. The client drops them when its
  // reader ends, which breaks the cycle.
  auto self = shared_from_this();
  auto candidates = std::make_shared<std::atomic<int>>(0);
  std::uint64_t generation = 0;
  {
    // Numbered before the client exists: its reader may end at once.
    std::lock_guard lock(mu_);
    generation = ++connection_;
  }
  signaling::SignalingCallbacks callbacks;
  callbacks.connectionClosed = [self, generation] { self->onConnectionClosed(generation); };
  callbacks.serverMessage = [self](const signaling::ServerMessage& m) { self->onServerMessage(m); };
  callbacks.relayPacket.onRequestStreamReadiness = [self] { return self->onRequestStreamReadiness(); };
  callbacks.relayPacket.onRequestWindowList = [self] { return self->onRequestWindowList(); };
  callbacks.relayPacket.onSelectWindow = [self](const desktop::WindowInfo& w) { self->onSelectWindow(w); };
  callbacks.relayPacket.onRtcOffer = [self](const signaling::SessionDescription& d) { self->onRTCOffer(d); };
  callbacks.relayPacket.onIceCandidate = [self, candidates](const signaling::ICECandidateInit& c) {
    self->onICECandidate(c, *candidates);
  };
  auto client = signaling::SignalingClient::NewSignalingClient(*std::move(ws), std::move(callbacks));
  std::shared_ptr<signaling::SignalingClient> previous;
  {
    std::lock_guard lock(mu_);
    previous = std::exchange(sc_, client);
    closed_ = false;
  }
  if (previous) previous->Close();
  return {};
}

Status ConnectionOrchestrator::RequestRegisterHost(std::stop_token token) {
  std::shared_ptr<signaling::SignalingClient> sc;
  {
    std::lock_guard lock(mu_);
    sc = sc_;
    ++registering_;
  }
  Status result = sc ? sc->RequestRegisterHost(GetAccessToken ? GetAccessToken() : std::string(), std::move(token))
                     : Fail(kClosed, "not connected to the signaling server");
  bool viewerWaiting = false;
  {
    std::lock_guard lock(mu_);
    --registering_;
    if (result) status_ = ConnectionStatus::Peerless;
    viewerWaiting = std::exchange(viewerArrivedEarly_, false) && result;
  }
  if (!result) {
    // A session ended on purpose has no error to show.
    if (OnError && !result.error().Is(kCancelled)) OnError("register_host_error", result.error().Message());
    return result;
  }
  report(ConnectionStatus::Peerless);
  // The server sends "viewer-connected" right behind its answer; the reader may
  // have handled it before this thread got here.
  if (viewerWaiting) {
    signaling::ServerMessage arrived;
    arrived.Type = signaling::kServerMessageViewerConnected;
    onServerMessage(arrived);
  }
  return {};
}

void ConnectionOrchestrator::Close() {
  std::shared_ptr<signaling::SignalingClient> sc;
  std::shared_ptr<rtc::PeerConnection> pc;
  std::shared_ptr<rtc::DataChannel> control;
  std::vector<std::shared_ptr<std::stop_source>> dials;
  std::shared_ptr<PeerSession> answering;
  {
    std::lock_guard lock(mu_);
    sc = sc_;
    pc = pc_;
    control = dc_.control;
    dials = dials_;
    answering = answering_;
    closed_ = true;
  }
  for (const auto& dial : dials) dial->request_stop();
  // An offer being answered may wait on the ICE-server request; the reader it
  // holds must not keep the signaling client from closing.
  if (answering) answering->Cancel();
  if (sc) sc->Close();
  if (control) (void)control->Send(json::Encode(data_channel::HangUp{}));
  if (pc) pc->Close();
}

ConnectionStatus ConnectionOrchestrator::GetStatus() const {
  std::lock_guard lock(mu_);
  return status_;
}

void ConnectionOrchestrator::report(ConnectionStatus status) const {
  if (OnStateChanged) OnStateChanged(status);
}

void ConnectionOrchestrator::onServerMessage(const signaling::ServerMessage& message) {
  const std::string& type = message.Type;
  if (type == signaling::kServerMessageViewerConnected) {
    {
      std::lock_guard lock(mu_);
      if (status_ != ConnectionStatus::Peerless) {
        if (registering_ > 0) viewerArrivedEarly_ = true;
        return;
      }
      status_ = ConnectionStatus::AwaitingOffer;
    }
    report(ConnectionStatus::AwaitingOffer);
  } else if (type == signaling::kServerMessageViewerDisconnected) {
    std::shared_ptr<rtc::PeerConnection> pc;
    {
      std::lock_guard lock(mu_);
      viewerArrivedEarly_ = false;
      if (status_ == ConnectionStatus::TrickleICE) {
        pc = std::exchange(pc_, nullptr);
      } else if (status_ != ConnectionStatus::AwaitingOffer) {
        return;
      }
      status_ = ConnectionStatus::Peerless;
    }
    if (pc) pc->Close();
    report(ConnectionStatus::Peerless);
  } else if (type == signaling::kServerMessageWebRTCConnectionConfirmed) {
    // Media flows peer to peer now; the signaling link has done its job. Only a
    // session that is connecting can be confirmed: a confirmation at any other
    // time would close signaling with nothing streaming and nothing to reconnect.
    std::shared_ptr<signaling::SignalingClient> sc;
    ConnectionStatus current;
    {
      std::lock_guard lock(mu_);
      current = status_;
      if (current == ConnectionStatus::TrickleICE) {
        sc = std::exchange(sc_, nullptr);
        status_ = ConnectionStatus::Connected;
      }
    }
    if (current != ConnectionStatus::TrickleICE) {
      log::Printf("Ignoring {}: no peer session is connecting (status {})", type, String(current));
      return;
    }
    if (sc) sc->Close();
    report(ConnectionStatus::Connected);
  } else if (type == signaling::kServerMessageError) {
    if (message.Data.Message && !message.Data.Message->empty())
      log::Printf("Server message: {}", *message.Data.Message);
  }
}

signaling::StreamReadiness ConnectionOrchestrator::onRequestStreamReadiness() {
  const std::optional<desktop::WindowInfo> stored = GetSelectedWindow ? GetSelectedWindow() : std::nullopt;
  if (!stored) return NotReady(signaling::kNotReadyWindowNotFound);

  auto found = catalogue_->ReidentifyWindow(*stored);
  if (!found) {
    // The checks must not block a stream the viewer asked for.
    log::Printf("window: {}", Describe(*stored));
    log::Printf("Failed to re-identify window: {}", found.error());
    return Ready();
  }
  if (!found->Match) return NotReady(signaling::kNotReadyWindowNotFound, json::ToValue(found->Windows));

  const desktop::WindowInfoExt& match = *found->Match;
  if (SetSelectedWindow) SetSelectedWindow(static_cast<const desktop::WindowInfo&>(match));

  auto targetElevated = catalogue_->IsPIDElevated(match.PID);
  if (!targetElevated) {
    log::Printf("Failed to check if game is elevated: {}", targetElevated.error());
    return Ready();
  }
  auto selfElevated = catalogue_->IsPIDElevated(CurrentProcessId());
  if (!selfElevated) {
    log::Printf("Failed to check if self is elevated: {}", selfElevated.error());
    return Ready();
  }
  if (*targetElevated && !*selfElevated) return NotReady(signaling::kNotReadyElevationMismatch);
  return Ready();
}

signaling::WindowList ConnectionOrchestrator::onRequestWindowList() {
  auto windows = catalogue_->EnumerateWindowsExt();
  if (!windows) {
    log::Printf("Failed to enumerate windows: {}", windows.error());
    return std::vector<desktop::WindowInfoExt>{};
  }
  if (windows->empty()) return std::nullopt;
  return *std::move(windows);
}

void ConnectionOrchestrator::onSelectWindow(const desktop::WindowInfo& window) {
  if (SetSelectedWindow) SetSelectedWindow(window);
}

void ConnectionOrchestrator::onICECandidate(const signaling::ICECandidateInit& candidate, std::atomic<int>& counter) {
  std::shared_ptr<rtc::PeerConnection> pc;
  ConnectionStatus status;
  {
    std::lock_guard lock(mu_);
    pc = pc_;
    status = status_;
  }
  if (!pc) {
    log::Printf("Warning: received ICE candidate while in unexpected state: {}", String(status));
    return;
  }
  log::Printf("Received ICE candidate ({})", ++counter);
  // A refused candidate costs one path, not the session.
  const rtc::ICECandidateInit init{candidate.Candidate, candidate.SDPMid, candidate.SDPMLineIndex,
                                   candidate.UsernameFragment};
  if (auto st = pc->AddICECandidate(init); !st) log::Printf("Failed to add ICE candidate: {}", st.error());
}

void ConnectionOrchestrator::onRTCOffer(const signaling::SessionDescription& offer) {
  if (const auto status = GetStatus(); status != ConnectionStatus::AwaitingOffer) {
    log::Printf("Warning: received offer while in unexpected state: {}", String(status));
    return;
  }
  log::Print("Received offer");
  auto session = PeerSession::Create(std::weak_ptr<SessionOwner>(shared_from_this()), media_);
  {
    std::lock_guard lock(mu_);
    answering_ = session;
    // Close may have come between the status check and here.
    if (closed_) session->Cancel();
  }
  const bool answered = session->Answer(offer, GetAccessToken ? GetAccessToken() : std::string());
  {
    // Recorded with the status, before the report: the stack may already be
    // reporting states for this connection, and they look for it in pc_.
    std::lock_guard lock(mu_);
    answering_ = nullptr;
    if (!answered) return;
    status_ = ConnectionStatus::TrickleICE;
    pc_ = session->Connection();
    sessions_.push_back(session);
  }
  report(ConnectionStatus::TrickleICE);
  session->Answered();
}

void ConnectionOrchestrator::OnSessionEnded(const std::shared_ptr<PeerSession>& session, SessionEnd how) {
  const auto connection = session->Connection();
  std::shared_ptr<rtc::PeerConnection> recorded;
  ConnectionStatus next = ConnectionStatus::Disconnected;
  {
    std::lock_guard lock(mu_);
    recorded = pc_;
    switch (how) {
      case SessionEnd::Disconnected:
      case SessionEnd::Closed:
        dc_ = {};
        break;
      case SessionEnd::Failed:
        // A failed connection keeps its channels recorded until its Closed report.
        next = ConnectionStatus::AwaitingOffer;
        break;
      case SessionEnd::HungUp:
        break;
    }
    // The stack says nothing more about a closed connection: its session is done.
    if (how == SessionEnd::Closed) std::erase(sessions_, session);
  }
  // Only this session's connection: a late report of an older session must
  // not close the one that replaced it. The viewer's hang-up closes whatever
  // is recorded.
  if (recorded && (recorded == connection || how == SessionEnd::HungUp)) recorded->Close();
  {
    std::lock_guard lock(mu_);
    status_ = next;
  }
  report(next);
}

std::optional<desktop::WindowInfo> ConnectionOrchestrator::SelectedWindow() {
  return GetSelectedWindow ? GetSelectedWindow() : std::nullopt;
}

config::VideoCaptureOptions ConnectionOrchestrator::VideoCaptureOptions() {
  return GetVideoCaptureOptions ? GetVideoCaptureOptions() : config::VideoCaptureOptions{};
}

std::shared_ptr<signaling::SignalingClient> ConnectionOrchestrator::Signaling() {
  std::lock_guard lock(mu_);
  return sc_;
}

bool ConnectionOrchestrator::MaySendCandidates() {
  const auto status = GetStatus();
  if (status == ConnectionStatus::TrickleICE) return true;
  log::Printf("Warning: trying to send ICE candidate while in unexpected state: {}", String(status));
  return false;
}

void ConnectionOrchestrator::SetLoopback(bool loopback) {
  std::lock_guard lock(mu_);
  isLoopback_ = loopback;
}

bool ConnectionOrchestrator::IsLoopback() {
  std::lock_guard lock(mu_);
  return isLoopback_;
}

void ConnectionOrchestrator::RecordOCRChannel(std::shared_ptr<rtc::DataChannel> channel) {
  std::lock_guard lock(mu_);
  dc_.ocr = std::move(channel);
}

void ConnectionOrchestrator::RecordControlChannel(std::shared_ptr<rtc::DataChannel> channel) {
  std::lock_guard lock(mu_);
  dc_.control = std::move(channel);
}

std::shared_ptr<rtc::DataChannel> ConnectionOrchestrator::OCRChannel() {
  std::lock_guard lock(mu_);
  return dc_.ocr;
}

std::shared_ptr<rtc::DataChannel> ConnectionOrchestrator::ControlChannel() {
  std::lock_guard lock(mu_);
  return dc_.control;
}

void ConnectionOrchestrator::onConnectionClosed(std::uint64_t generation) {
  {
    std::lock_guard lock(mu_);
    // A connection that Connect has since replaced speaks for nothing any more.
    if (generation != connection_) {
      log::Print("Ignoring the end of a replaced signaling connection");
      return;
    }
    if (status_ == ConnectionStatus::Connected) return;
    status_ = ConnectionStatus::Disconnected;
  }
  report(ConnectionStatus::Disconnected);
}

}  // namespace quorinth::networking
