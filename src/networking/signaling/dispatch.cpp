/*
 * Routes each text message from the signaling server to the receiver, and the packet head picks
 * one of three paths. A response goes to DeliverResponse, a server message goes to the
 * server-message callback, and a relay packet is decoded into its variant and visited. Every
 * failure is logged through Redact and then dropped. The raw bytes are added when the head or the
 * response cannot be decoded, and the partly decoded fields when a server message cannot. Each
 * callback runs inside GuardedCallback, so one that throws only produces a log line.
 */
#include "networking/signaling/dispatch.h"

#include <fmt/format.h>

#include <algorithm>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/log.h"

namespace quorinth::signaling {
namespace {

// Undecodable messages are logged as bytes; a cap keeps one hostile message from
// turning into a multi-megabyte log line.
constexpr std::size_t kLoggedBytesMax = 1024;

// Merges the lambdas below into one visitor for std::visit; every alternative of
// InboundRelayPacket needs a matching lambda or the visit does not compile.
template <typename... F>
struct Overloaded : F... {
  using F::operator()...;
};

// Writes each byte as its unsigned decimal value, separated by spaces, inside brackets; the cast
// keeps bytes above 127 from printing as negative numbers. A 3000-byte message shows its first
// 1024 bytes followed by " ... (1976 more bytes)".
std::string ByteList(std::string_view message) {
  std::string out = "[";
  const std::size_t shown = std::min(message.size(), kLoggedBytesMax);
  for (std::size_t i = 0; i < shown; ++i) {
    if (i > 0) out += ' ';
    out += fmt::format("{}", static_cast<unsigned char>(message[i]));
  }
  if (shown < message.size()) out += fmt::format(" ... ({} more bytes)", message.size() - shown);
  out += ']';
  return out;
}

// The doubled braces are literal braces in fmt; an absent message prints as <nil> so a missing
// field is told apart from an empty one.
std::string Describe(const ServerMessage& message) {
  return fmt::format("{{PacketType:{} Type:{} Data:{{Message:{}}}}}", message.PacketType, message.Type,
                     message.Data.Message ? *message.Data.Message : std::string("<nil>"));
}

// A relay type with no registered callback is ignored; the two request types are answered only
// when their callback exists, so otherwise the viewer gets no reply.
void DispatchRelay(const std::string& message, MessageReceiver& receiver) {
  auto packet = UnmarshalRelayPacket(message);
  if (!packet) {
    log::Printf("{}", receiver.Redact(packet.error().Message()));
    return;
  }
  // One copy for the whole message, so a callback registered meanwhile takes effect from the next
  // message.
  const RelayPacketCallbacks callbacks = receiver.Callbacks().relayPacket;
  // A request answered by a callback: the callback's value goes back as a relay.
  auto reply = [&receiver]<typename Reply>(std::type_identity<Reply>, std::string_view type, const auto& answer) {
    GuardedCallback([&] {
      Reply out;
      out.PacketType = std::string(kPacketRelay);
      out.Type = std::string(type);
      out.Data = answer();
      receiver.Reply(json::ToValue(out));
    });
  };
  std::visit(Overloaded{
                 [&](const RelayPacketRequestWindowList&) {
                   if (callbacks.onRequestWindowList) {
                     reply(std::type_identity<RelayPacketWindowList>{}, kRelayWindowList,
                           callbacks.onRequestWindowList);
                   }
                 },
                 [&](const RelayPacketRequestStreamReadiness&) {
                   if (callbacks.onRequestStreamReadiness) {
                     reply(std::type_identity<RelayPacketStreamReadiness>{}, kRelayStreamReadiness,
                           callbacks.onRequestStreamReadiness);
                   }
                 },
                 [&](const RelayPacketSelectWindow& p) {
                   if (callbacks.onSelectWindow) GuardedCallback(callbacks.onSelectWindow, p.Data);
                 },
                 [&](const RelayPacketRTCOffer& p) {
                   if (callbacks.onRtcOffer) GuardedCallback(callbacks.onRtcOffer, p.Data);
                 },
                 [&](const RelayPacketInboundICECandidate& p) {
                   if (callbacks.onIceCandidate) GuardedCallback(callbacks.onIceCandidate, p.Data);
                 },
             },
             *packet);
}

}  // namespace

// Every message is logged redacted before decoding; the head alone is decoded first so that only
// the record matching packetType is decoded in full.
void DispatchMessage(const std::string& message, MessageReceiver& receiver) {
  log::Printf("[bridge:recv] {}", receiver.Redact(message));
  auto packetType = UnmarshalInboundPacket(message);
  if (!packetType) {
    log::Printf("{}\n{}", receiver.Redact(packetType.error().Message()), ByteList(message));
    return;
  }
  if (*packetType == kPacketResponse) {
    auto response = UnmarshalRPCResponse(message);
    if (!response) {
      log::Printf("{}\n{}", receiver.Redact(response.error().Message()), ByteList(message));
      return;
    }
    // Copied before the response is moved into DeliverResponse, so the warning can still name the
    // id.
    const std::string id = response->CorrelationID;
    if (!receiver.DeliverResponse(*std::move(response))) {
      log::Printf("Warning: dropped a response that matches no waiting call (correlationId {:?})", receiver.Redact(id));
    }
    return;
  }
  if (*packetType == kPacketServerMessage) {
    ServerMessage partial;
    // partial is filled even when decoding fails, so the log line shows which fields did decode
    // instead of the raw bytes.
    auto serverMessage = UnmarshalServerMessage(message, &partial);
    if (!serverMessage) {
      log::Printf("{}\n{}", receiver.Redact(serverMessage.error().Message()), receiver.Redact(Describe(partial)));
      return;
    }
    if (auto callback = receiver.Callbacks().serverMessage) GuardedCallback(callback, *serverMessage);
    return;
  }
  if (*packetType == kPacketRelay) {
    DispatchRelay(message, receiver);
    return;
  }
  log::Print("Unreachable");
}

}  // namespace quorinth::signaling
