#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "config/config.h"
#include "core/byte_stream.h"
#include "core/context.h"
#include "core/error.h"
#include "desktop/catalogue.h"
#include "desktop/lifetime.h"
#include "desktop/window_info.h"
#include "networking/data_channels.h"
#include "networking/media_services.h"
#include "networking/peer_session.h"
#include "networking/signaling/protocol.h"
#include "networking/signaling/signaling_client.h"
#include "networking/signaling/websocket.h"
#include "networking/streaming/video.h"
#include "rtc/rtc.h"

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

// One connection to the signaling server: dials it, registers the host, follows the
// viewer's arrival and departure, answers its window-list, selection and
// readiness requests, and owns the peer sessions its offers start. The signaling
// client's handlers hold it alive, so it is always owned through a shared_ptr.
class ConnectionOrchestrator final : public SessionOwner,
                                     public std::enable_shared_from_this<ConnectionOrchestrator> {
 public:
  static std::shared_ptr<ConnectionOrchestrator> Create(std::shared_ptr<desktop::WindowCatalogue> catalogue,
                                                        MediaServices media = {});

  ConnectionOrchestrator(const ConnectionOrchestrator&) = delete;
  ConnectionOrchestrator& operator=(const ConnectionOrchestrator&) = delete;

  // Set by the creator before Connect; never changed afterwards.
  std::function<std::string()> GetAccessToken;
  std::function<std::optional<desktop::WindowInfo>()> GetSelectedWindow;
  std::function<void(const desktop::WindowInfo&)> SetSelectedWindow;
  std::function<config::VideoCaptureOptions()> GetVideoCaptureOptions;
  std::function<void(ConnectionStatus)> OnStateChanged;
  std::function<void(const std::string& code, const std::string& message)> OnError;

  // Dials the server and installs the handlers. The status stays as it is.
  // Cancelling `token` (the session's) abandons the dial at once (kCancelled).
  Status Connect(const std::string& url, const signaling::DialOptions& options = {}, std::stop_token token = {});
  // Registers with the access token and waits for the answer, with no time
  // limit; Peerless on success. Ends at once with kCancelled when `token` is
  // cancelled (reported to no one: the session ended on purpose), and with
  // kClosed when Close is called or the connection ends.
  Status RequestRegisterHost(std::stop_token token = {});
  // Closes the signaling connection and the peer connection. The status reports
  // follow from the connection-closed handler.
  void Close();
  ConnectionStatus GetStatus() const;

  // SessionOwner: what the peer sessions reach of this connection.
  std::optional<desktop::WindowInfo> SelectedWindow() override;
  config::VideoCaptureOptions VideoCaptureOptions() override;
  std::shared_ptr<signaling::SignalingClient> Signaling() override;
  bool MaySendCandidates() override;
  void SetLoopback(bool loopback) override;
  bool IsLoopback() override;
  void RecordOCRChannel(std::shared_ptr<rtc::DataChannel> channel) override;
  void RecordControlChannel(std::shared_ptr<rtc::DataChannel> channel) override;
  std::shared_ptr<rtc::DataChannel> OCRChannel() override;
  std::shared_ptr<rtc::DataChannel> ControlChannel() override;
  void OnSessionEnded(const std::shared_ptr<PeerSession>& session, SessionEnd how) override;

 private:
  ConnectionOrchestrator(std::shared_ptr<desktop::WindowCatalogue> catalogue, MediaServices media);

  void report(ConnectionStatus status) const;
  void onServerMessage(const signaling::ServerMessage& message);
  signaling::StreamReadiness onRequestStreamReadiness();
  signaling::WindowList onRequestWindowList();
  void onSelectWindow(const desktop::WindowInfo& window);
  void onRTCOffer(const signaling::SessionDescription& offer);
  void onICECandidate(const signaling::ICECandidateInit& candidate, std::atomic<int>& counter);
  void onConnectionClosed(std::uint64_t generation);

  const std::shared_ptr<desktop::WindowCatalogue> catalogue_;
  const std::shared_ptr<const MediaServices> media_;

  // Guards the fields below; held only for each access, never across a call into
  // the signaling client, the peer connection or a callback.
  mutable std::mutex mu_;
  ConnectionStatus status_ = ConnectionStatus::Disconnected;
  std::shared_ptr<signaling::SignalingClient> sc_;
  std::shared_ptr<rtc::PeerConnection> pc_;
  // The channels kept for sends of the host's own.
  struct {
    std::shared_ptr<rtc::DataChannel> ocr;
    std::shared_ptr<rtc::DataChannel> control;
  } dc_;
  bool isLoopback_ = false;
  // Which signaling connection is current: a replaced one may still report its end.
  std::uint64_t connection_ = 0;
  // Dials in progress, so Close can abandon them.
  std::vector<std::shared_ptr<std::stop_source>> dials_;
  // The session whose offer is being answered, so Close can abandon its ICE
  // request; then every session until the stack reports its connection Closed.
  std::shared_ptr<PeerSession> answering_;
  // Registrations waiting for the server's answer, and whether a viewer
  // arrived meanwhile (its "viewer-connected" can overtake the answer's waiter).
  int registering_ = 0;
  bool viewerArrivedEarly_ = false;
  // Set by Close (until the next Connect): an offer read just before is abandoned.
  bool closed_ = false;
  std::vector<std::shared_ptr<PeerSession>> sessions_;
};

}  // namespace quorinth::networking
