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

// The pieces a stream is made of. The defaults (SystemMediaServices) are the
// real ones; tests substitute fakes for any of them.
struct MediaServices {
  // The ICE servers of one peer connection, asked of the service's HTTP API.
  std::function<Result<std::vector<rtc::ICEServer>>(const std::string& accessToken)> GenerateIceServers;
  rtc::PeerConnectionFactory NewPeerConnection;
  // Gather 127.0.0.1 as well (a viewer on this machine, in tests).
  bool GatherLoopback = false;
  std::function<Result<std::shared_ptr<ReadStream>>(std::stop_token session, desktop::WindowHandle hwnd,
                                                    const config::VideoCaptureOptions& options)>
      StartWindowVideoCapture;
  std::function<std::optional<streaming::VideoStream>(std::stop_token session, std::shared_ptr<ReadStream> input,
                                                      std::shared_ptr<rtc::SampleTrack> track,
                                                      streaming::VideoStreamOptions options)>
      StreamToVideoTrack;
  std::function<desktop::WindowWatch(ContextPtr session, desktop::WindowHandle hwnd)> TieContextToWindowLifetime;
  // Recognises the text of key frames and sends it on the "ocr" channel; runs on
  // a task of its own until the mailbox closes or the session ends. Unset: no
  // key frame is decoded at all.
  std::function<void(std::stop_token session, std::shared_ptr<streaming::KeyFrameMailbox> frames,
                     std::function<std::shared_ptr<rtc::DataChannel>()> ocrChannel)>
      OCRTask;
  // Starts the system audio on the track for this session; returns once it runs,
  // with its streaming task (which ends with the session), or the error to log.
  // Unset: video alone.
  std::function<Result<std::jthread>(ContextPtr session, std::shared_ptr<rtc::SampleTrack> track)> StartAudio;
  InputInjector Input;
};

// The real pieces (library quorinth_media, which brings the WebRTC stack).
MediaServices SystemMediaServices();
// Same, asking the service at `siteOrigin` for ICE servers.
MediaServices SystemMediaServices(std::string siteOrigin);

class PeerSessionState;

// One connection to the signaling server: dials it, registers the host, follows the
// viewer's arrival and departure and answers its window-list, selection and
// readiness requests. Handlers installed on other threads hold it alive, so it is
// always owned through a shared_ptr.
class ConnectionOrchestrator : public std::enable_shared_from_this<ConnectionOrchestrator> {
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

 private:
  friend class SessionChannels;
  ConnectionOrchestrator(std::shared_ptr<desktop::WindowCatalogue> catalogue, MediaServices media);

  void report(ConnectionStatus status) const;
  void onServerMessage(const signaling::ServerMessage& message);
  signaling::StreamReadiness onRequestStreamReadiness();
  signaling::WindowList onRequestWindowList();
  void onSelectWindow(const desktop::WindowInfo& window);
  void onRTCOffer(const signaling::SessionDescription& offer);
  void onICECandidate(const signaling::ICECandidateInit& candidate, std::atomic<int>& counter);
  void onConnectionClosed(std::uint64_t generation);

  // The peer session's handlers.
  Result<std::shared_ptr<rtc::PeerConnection>> answerOffer(const signaling::SessionDescription& offer,
                                                           const std::shared_ptr<PeerSessionState>& session,
                                                           const std::vector<rtc::ICEServer>& servers);
  void onLocalCandidate(const std::optional<rtc::ICECandidate>& candidate, PeerSessionState& session);
  void onSelectedPair(const rtc::CandidatePair& pair);
  void onConnectionState(rtc::PeerConnectionState state, const std::shared_ptr<PeerSessionState>& session);
  void startStream(const std::shared_ptr<PeerSessionState>& session);
  // Cancels the session, closes its connection if it is the recorded one, and
  // moves to `next`.
  void endSession(PeerSessionState& session, ConnectionStatus next);
  void hangUp(const ContextPtr& session);
  std::shared_ptr<signaling::SignalingClient> signalingClient() const;
  std::shared_ptr<rtc::DataChannel> ocrChannel() const;
  std::shared_ptr<rtc::DataChannel> controlChannel() const;

  const std::shared_ptr<desktop::WindowCatalogue> catalogue_;
  const MediaServices media_;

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
};

}  // namespace quorinth::networking
