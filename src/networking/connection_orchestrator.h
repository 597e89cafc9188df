#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"
#include "core/error.h"
#include "desktop/catalogue.h"
#include "desktop/window_info.h"
#include "networking/signaling/protocol.h"
#include "networking/signaling/signaling_client.h"
#include "networking/signaling/websocket.h"

namespace quorinth::networking {

// The numbers go to the control panel in "state_changed", the names in the app state.
enum class ConnectionStatus : int {
  Disconnected = 0,
  Peerless = 1,
  AwaitingOffer = 2,
  TrickleICE = 3,
  Connected = 4,
};

std::string_view String(ConnectionStatus status);

// What the orchestrator needs from a peer connection. The media work supplies the
// implementation over the WebRTC adaptor.
class PeerSession {
 public:
  virtual ~PeerSession() = default;
  virtual Status AddICECandidate(const signaling::ICECandidateInit& candidate) = 0;
  virtual void Close() = 0;
};

// Builds the peer connection for a viewer's offer and sends the answer through the
// client. Until the media work installs one, offers are logged and ignored.
using OfferAnswerer = std::function<Result<std::shared_ptr<PeerSession>>(const signaling::SessionDescription& offer,
                                                                         signaling::SignalingClient& client)>;

// One connection to the signaling server: dials it, registers the host, follows the
// viewer's arrival and departure and answers its window-list, selection and
// readiness requests. Handlers installed on other threads hold it alive, so it is
// always owned through a shared_ptr.
class ConnectionOrchestrator : public std::enable_shared_from_this<ConnectionOrchestrator> {
 public:
  static std::shared_ptr<ConnectionOrchestrator> Create(std::shared_ptr<desktop::WindowCatalogue> catalogue);

  ConnectionOrchestrator(const ConnectionOrchestrator&) = delete;
  ConnectionOrchestrator& operator=(const ConnectionOrchestrator&) = delete;

  // Set by the creator before Connect; never changed afterwards.
  std::function<std::string()> GetAccessToken;
  std::function<std::optional<desktop::WindowInfo>()> GetSelectedWindow;
  std::function<void(const desktop::WindowInfo&)> SetSelectedWindow;
  std::function<config::VideoCaptureOptions()> GetVideoCaptureOptions;
  std::function<void(ConnectionStatus)> OnStateChanged;
  std::function<void(const std::string& code, const std::string& message)> OnError;
  // The offer seam; empty until the media work lands.
  OfferAnswerer AnswerOffer;

  // Dials the server and installs the handlers. The status stays as it is.
  Status Connect(const std::string& url, const signaling::DialOptions& options = {});
  // Registers with the access token and waits for the answer; Peerless on success.
  Status RequestRegisterHost();
  // Closes the signaling connection and the peer connection. The status reports
  // follow from the connection-closed handler.
  void Close();
  ConnectionStatus GetStatus() const;

 private:
  explicit ConnectionOrchestrator(std::shared_ptr<desktop::WindowCatalogue> catalogue);

  void report(ConnectionStatus status) const;
  void onServerMessage(const signaling::ServerMessage& message);
  signaling::StreamReadiness onRequestStreamReadiness();
  signaling::WindowList onRequestWindowList();
  void onSelectWindow(const desktop::WindowInfo& window);
  void onRTCOffer(const signaling::SessionDescription& offer);
  void onICECandidate(const signaling::ICECandidateInit& candidate, std::atomic<int>& counter);
  void onConnectionClosed();

  const std::shared_ptr<desktop::WindowCatalogue> catalogue_;

  // Guards the fields below; held only for each access, never across a call into
  // the signaling client, the peer connection or a callback.
  mutable std::mutex mu_;
  ConnectionStatus status_ = ConnectionStatus::Disconnected;
  std::shared_ptr<signaling::SignalingClient> sc_;
  std::shared_ptr<PeerSession> pc_;
};

}  // namespace quorinth::networking
