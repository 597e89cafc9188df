#pragma once

// A small WebRTC interface in the shape the session code thinks in (peer
// connection, sample tracks, data channels). The implementation sits on
// GStreamer's webrtcbin; no GStreamer type appears here, so the session code and
// its tests never see one, and tests can substitute their own implementation.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"

namespace quorinth::rtc {

// One STUN or TURN server: URLs like "stun:host:port", "turn:host:port?transport=udp",
// "turns:host:port"; username and password for TURN.
struct ICEServer {
  std::vector<std::string> URLs;
  std::string Username;
  std::string Credential;
};

struct Configuration {
  std::vector<ICEServer> ICEServers;
  // libnice leaves loopback out of gathering; tests whose viewer runs on this
  // machine ask for 127.0.0.1 as a host candidate.
  bool GatherLoopback = false;
};

// RTCSessionDescriptionInit with Type "offer", "answer", "pranswer" or "rollback".
struct SessionDescription {
  std::string Type;
  std::string SDP;
};

// RTCIceCandidateInit.
struct ICECandidateInit {
  std::string Candidate;  // "candidate:..." or empty for end-of-candidates
  std::optional<std::string> SDPMid;
  std::optional<std::uint16_t> SDPMLineIndex;
  std::optional<std::string> UsernameFragment;
};

// A gathered local candidate, split into the fields of its attribute.
struct ICECandidate {
  std::string Foundation;
  std::uint16_t Component = 1;
  std::string Protocol;  // "udp" or "tcp"
  std::uint32_t Priority = 0;
  std::string Address;
  std::uint16_t Port = 0;
  std::string Typ;  // "host", "srflx", "prflx" or "relay"
  std::string RelatedAddress;
  std::uint16_t RelatedPort = 0;
  std::string TCPType;
};

enum class PeerConnectionState { New, Connecting, Connected, Disconnected, Failed, Closed };
enum class ICEGathererState { New, Gathering, Complete, Closed };

std::string_view String(PeerConnectionState state);
std::string_view String(ICEGathererState state);

struct CandidatePair {
  ICECandidate Local;
  ICECandidate Remote;
};

// One media sample: an H.264 NAL unit (no start code) or one Opus packet.
struct Sample {
  std::span<const std::uint8_t> Data;
  // How far the media clock advances after this sample.
  std::chrono::nanoseconds Duration{0};
  // When set, the sample's presentation time on the steady clock; units of one
  // picture share it. Unset: the track's running clock (sum of durations).
  std::optional<std::chrono::steady_clock::time_point> Timestamp;
  // The last unit of a picture (the RTP marker bit).
  bool EndOfPicture = false;
};

class SampleTrack {
 public:
  virtual ~SampleTrack() = default;
  // Fails once the peer connection is closed.
  virtual Status WriteSample(const Sample& sample) = 0;
  // Called when the viewer asks for a key frame (PLI/FIR); may be left unset.
  virtual void OnKeyFrameRequest(std::function<void()> handler) = 0;
};

struct TrackSpec {
  std::string MimeType;  // "video/H264" or "audio/opus"
  std::string ID;        // "video", "audio"
  std::string StreamID;  // "video-stream", "audio-stream"
};

class DataChannel {
 public:
  virtual ~DataChannel() = default;
  [[nodiscard]] virtual std::string Label() const = 0;
  // Runs when the channel opens, or at once when it is already open.
  virtual void OnOpen(std::function<void()> handler) = 0;
  // Each message, text or binary, one at a time in arrival order.
  virtual void OnMessage(std::function<void(std::span<const std::uint8_t> data, bool isString)> handler) = 0;
  virtual void OnClose(std::function<void()> handler) = 0;
  // Sends a binary message; fails after the channel or its connection closed.
  virtual Status Send(std::span<const std::uint8_t> data) = 0;
  Status Send(std::string_view text) {
    return Send(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }
};

// Handlers are installed before SetRemoteDescription and never changed. Every
// handler runs on the connection's own event thread, one at a time, in the order
// the events happened (data-channel messages may run on another thread).
class PeerConnection {
 public:
  virtual ~PeerConnection() = default;

  virtual Result<std::shared_ptr<SampleTrack>> AddTrack(const TrackSpec& spec) = 0;

  virtual Status SetRemoteDescription(const SessionDescription& description) = 0;
  virtual Result<SessionDescription> CreateAnswer() = 0;
  virtual Status SetLocalDescription(const SessionDescription& description) = 0;
  virtual Status AddICECandidate(const ICECandidateInit& candidate) = 0;

  // Closes the connection. A Closed state follows, delivered after the handler
  // that called Close has returned; closing twice is harmless.
  virtual void Close() = 0;

  // A gathered candidate, and once nullopt when gathering is complete.
  virtual void OnICECandidate(std::function<void(const std::optional<ICECandidate>&)> handler) = 0;
  virtual void OnICEGatheringStateChange(std::function<void(ICEGathererState)> handler) = 0;
  virtual void OnConnectionStateChange(std::function<void(PeerConnectionState)> handler) = 0;
  virtual void OnSelectedCandidatePairChange(std::function<void(const CandidatePair&)> handler) = 0;
  virtual void OnDataChannel(std::function<void(std::shared_ptr<DataChannel>)> handler) = 0;
};

using PeerConnectionFactory = std::function<Result<std::shared_ptr<PeerConnection>>(const Configuration&)>;

// The webrtcbin implementation.
Result<std::shared_ptr<PeerConnection>> NewPeerConnection(const Configuration& configuration);

}  // namespace quorinth::rtc
