#include "networking/connection_orchestrator.h"

#include <fmt/format.h>
#include <unistd.h>

#include "core/json.h"
#include "core/log.h"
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
    : catalogue_(std::move(catalogue)), media_(std::move(media)) {}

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
  }
  if (previous) previous->Close();
  return {};
}

Status ConnectionOrchestrator::RequestRegisterHost(std::stop_token token) {
  std::shared_ptr<signaling::SignalingClient> sc;
  {
    std::lock_guard lock(mu_);
    sc = sc_;
  }
  Status result = sc ? sc->RequestRegisterHost(GetAccessToken ? GetAccessToken() : std::string(), std::move(token))
                     : Fail(kClosed, "not connected to the signaling server");
  if (!result) {
    // A session ended on purpose has no error to show.
    if (OnError && !result.error().Is(kCancelled)) OnError("register_host_error", result.error().Message());
    return result;
  }
  {
    std::lock_guard lock(mu_);
    status_ = ConnectionStatus::Peerless;
  }
  report(ConnectionStatus::Peerless);
  return {};
}

void ConnectionOrchestrator::Close() {
  std::shared_ptr<signaling::SignalingClient> sc;
  std::shared_ptr<rtc::PeerConnection> pc;
  std::shared_ptr<rtc::DataChannel> control;
  std::vector<std::shared_ptr<std::stop_source>> dials;
  {
    std::lock_guard lock(mu_);
    sc = sc_;
    pc = pc_;
    control = dc_.control;
    dials = dials_;
  }
  for (const auto& dial : dials) dial->request_stop();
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
      if (status_ != ConnectionStatus::Peerless) return;
      status_ = ConnectionStatus::AwaitingOffer;
    }
    report(ConnectionStatus::AwaitingOffer);
  } else if (type == signaling::kServerMessageViewerDisconnected) {
    std::shared_ptr<rtc::PeerConnection> pc;
    {
      std::lock_guard lock(mu_);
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
  auto selfElevated = catalogue_->IsPIDElevated(static_cast<std::uint32_t>(::getpid()));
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
