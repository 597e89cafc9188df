#pragma once

// The packets exchanged with the signaling server: one JSON object per WebSocket
// text message, told apart by "packetType". Records list their fields in wire order.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "desktop/window_info.h"

namespace quorinth::signaling {

// Packet types.
inline constexpr std::string_view kPacketRequest = "request";
inline constexpr std::string_view kPacketResponse = "response";
inline constexpr std::string_view kPacketRelay = "relay";
inline constexpr std::string_view kPacketServerMessage = "server-message";

// Remote procedure calls of the host.
inline constexpr std::string_view kRPCRegisterHost = "register-host";
inline constexpr std::string_view kRPCConfirmWebRTCConnection = "confirm-webrtc-connection";

// Relay types.
inline constexpr std::string_view kRelayRequestWindowList = "request-window-list";
inline constexpr std::string_view kRelayWindowList = "window-list";
inline constexpr std::string_view kRelaySelectWindow = "select-window";
inline constexpr std::string_view kRelayRequestStreamReadiness = "request-stream-readiness";
inline constexpr std::string_view kRelayStreamReadiness = "stream-readiness";
inline constexpr std::string_view kRelayRTCOffer = "rtc-offer";
inline constexpr std::string_view kRelayRTCAnswer = "rtc-answer";
inline constexpr std::string_view kRelayICECandidate = "ice-candidate";

// Server message types.
inline constexpr std::string_view kServerMessageError = "error";
inline constexpr std::string_view kServerMessageViewerConnected = "viewer-connected";
inline constexpr std::string_view kServerMessageViewerDisconnected = "viewer-disconnected";
inline constexpr std::string_view kServerMessageWebRTCConnectionConfirmed = "webrtc-connection-confirmed";
inline constexpr std::string_view kServerMessageHostDisconnected = "host-disconnected";

// Reasons a stream cannot start.
inline constexpr std::string_view kNotReadyWindowNotFound = "window-not-found";
inline constexpr std::string_view kNotReadyElevationMismatch = "elevation-mismatch";

// The head of every received packet.
struct InboundPacket {
  std::string PacketType;
};

struct RPCRequest {
  std::string PacketType;
  std::string CorrelationID;
  std::string Type;
  json::Value Data;  // always written; null in both requests the host makes
  std::string AccessToken;
};

// The outcome carried by a response. (Named RPCResult so it does not hide the
// program-wide Result<T>.)
struct RPCResult {
  bool Ok = false;
  json::Value Data;
  std::optional<std::string> Error;
};

struct RPCResponse {
  std::string PacketType;
  std::string CorrelationID;
  RPCResult Data;
};

struct ServerMessageData {
  std::optional<std::string> Message;
};

struct ServerMessage {
  std::string PacketType;
  std::string Type;
  ServerMessageData Data;
};

// The data of relay packets whose members the host ignores; it must still be an
// object (or null/absent).
struct EmptyData {};

// RTCSessionDescriptionInit. After decoding, Type is one of the four RTCSdpType
// values in lower case.
struct SessionDescription {
  std::string Type;
  std::string SDP;
};

// RTCIceCandidateInit.
struct ICECandidateInit {
  std::string Candidate;
  std::optional<std::string> SDPMid;
  std::optional<std::uint16_t> SDPMLineIndex;
  std::optional<std::string> UsernameFragment;
};

struct StreamReadiness {
  bool Ready = false;
  std::string Reason;  // left out when empty
  json::Value Data;    // left out when null
};

// nullopt goes out as JSON null (the enumeration kept no window), an empty list
// as [] (the enumeration failed).
using WindowList = std::optional<std::vector<desktop::WindowInfoExt>>;

template <typename D>
struct RelayPacket {
  std::string PacketType;
  std::string Type;
  D Data;
};

using RelayPacketRequestWindowList = RelayPacket<EmptyData>;
using RelayPacketWindowList = RelayPacket<WindowList>;
using RelayPacketSelectWindow = RelayPacket<desktop::WindowInfo>;
struct RelayPacketRequestStreamReadiness : RelayPacket<EmptyData> {};
using RelayPacketStreamReadiness = RelayPacket<StreamReadiness>;
using RelayPacketRTCOffer = RelayPacket<SessionDescription>;
struct RelayPacketRTCAnswer : RelayPacket<SessionDescription> {};
using RelayPacketInboundICECandidate = RelayPacket<ICECandidateInit>;
struct RelayPacketOutboundICECandidate : RelayPacket<ICECandidateInit> {};

// The relay packets the host receives.
using InboundRelayPacket = std::variant<RelayPacketRequestWindowList, RelayPacketRequestStreamReadiness,
                                        RelayPacketSelectWindow, RelayPacketRTCOffer, RelayPacketInboundICECandidate>;

// A request of the given type with a fresh correlation id, no data and no token.
RPCRequest CreateRPCRequest(std::string_view type);

Result<std::string> UnmarshalInboundPacket(std::string_view message);
Result<RPCResponse> UnmarshalRPCResponse(std::string_view message);
// On failure `partial` (when given) holds what was decoded before the error.
Result<ServerMessage> UnmarshalServerMessage(std::string_view message, ServerMessage* partial = nullptr);
Result<InboundRelayPacket> UnmarshalRelayPacket(std::string_view message);

// A local ICE candidate as the WebRTC stack gathers it.
struct LocalICECandidate {
  std::string Foundation;
  std::uint16_t Component = 1;
  std::string Protocol;  // "udp" or "tcp"
  std::uint32_t Priority = 0;
  std::string Address;
  std::uint16_t Port = 0;
  std::string Typ;  // "host", "srflx", "prflx" or "relay"
  std::string RelatedAddress;
  std::uint16_t RelatedPort = 0;
  std::string TCPType;  // "active", "passive" or "so" for TCP candidates
};

// The candidate attribute value in the grammar of RFC 8839, or "" when the
// candidate lacks what the grammar requires.
std::string CandidateAttribute(const LocalICECandidate& candidate);

// The form the host sends: "candidate:" + attribute, sdpMid "", index 0, no ufrag.
ICECandidateInit OutboundCandidateInit(const LocalICECandidate& candidate);

}  // namespace quorinth::signaling

namespace quorinth::json {

template <>
struct Record<signaling::InboundPacket> {
  static constexpr auto fields = std::make_tuple(F("packetType", &signaling::InboundPacket::PacketType));
};

template <>
struct Record<signaling::RPCRequest> {
  using R = signaling::RPCRequest;
  static constexpr auto fields =
      std::make_tuple(F("packetType", &R::PacketType), F("correlationId", &R::CorrelationID), F("type", &R::Type),
                      F("data", &R::Data), OmitEmpty("accessToken", &R::AccessToken));
};

template <>
struct Record<signaling::RPCResult> {
  using R = signaling::RPCResult;
  static constexpr auto fields =
      std::make_tuple(F("ok", &R::Ok), OmitEmpty("data", &R::Data), OmitEmpty("error", &R::Error));
};

template <>
struct Record<signaling::RPCResponse> {
  using R = signaling::RPCResponse;
  static constexpr auto fields =
      std::make_tuple(F("packetType", &R::PacketType), F("correlationId", &R::CorrelationID), F("data", &R::Data));
};

template <>
struct Record<signaling::ServerMessageData> {
  static constexpr auto fields = std::make_tuple(OmitEmpty("message", &signaling::ServerMessageData::Message));
};

template <>
struct Record<signaling::ServerMessage> {
  using R = signaling::ServerMessage;
  static constexpr auto fields =
      std::make_tuple(F("packetType", &R::PacketType), F("type", &R::Type), F("data", &R::Data));
};

template <>
struct Record<signaling::EmptyData> {
  static constexpr auto fields = std::make_tuple();
};

template <>
struct Record<signaling::SessionDescription> {
  using R = signaling::SessionDescription;
  static constexpr auto fields = std::make_tuple(F("type", &R::Type), F("sdp", &R::SDP));
};

template <>
struct Record<signaling::ICECandidateInit> {
  using R = signaling::ICECandidateInit;
  static constexpr auto fields =
      std::make_tuple(F("candidate", &R::Candidate), F("sdpMid", &R::SDPMid), F("sdpMLineIndex", &R::SDPMLineIndex),
                      F("usernameFragment", &R::UsernameFragment));
};

template <>
struct Record<signaling::StreamReadiness> {
  using R = signaling::StreamReadiness;
  static constexpr auto fields =
      std::make_tuple(F("ready", &R::Ready), OmitEmpty("reason", &R::Reason), OmitEmpty("data", &R::Data));
};

template <typename D>
struct Record<signaling::RelayPacket<D>> {
  using R = signaling::RelayPacket<D>;
  static constexpr auto fields =
      std::make_tuple(F("packetType", &R::PacketType), F("type", &R::Type), F("data", &R::Data));
};

template <>
struct Record<signaling::RelayPacketRequestStreamReadiness> : Record<signaling::RelayPacket<signaling::EmptyData>> {};
template <>
struct Record<signaling::RelayPacketRTCAnswer> : Record<signaling::RelayPacket<signaling::SessionDescription>> {};
template <>
struct Record<signaling::RelayPacketOutboundICECandidate>
    : Record<signaling::RelayPacket<signaling::ICECandidateInit>> {};

}  // namespace quorinth::json
