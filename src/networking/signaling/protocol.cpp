/*
 * Builds outgoing RPC requests and decodes the inbound packet kinds into the records declared in
 * the header through the json library's Record field lists. A relay packet is parsed once, and a
 * head record holding only the type selects the full record, which is decoded from that same
 * parsed value. The SDP type of an rtc-offer is normalised to lower case. Relay types the host
 * only sends are rejected as unexpected, and any other type as unknown. Also renders a gathered
 * local ICE candidate as an SDP candidate attribute.
 */
#include "networking/signaling/protocol.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <limits>
#include <mutex>
#include <random>

namespace quorinth::signaling {
namespace {

// Correlation ids only need to be hard to guess and unlikely to repeat within a
// connection; one generator seeded once from the system's random source does that.
std::uint64_t NextCorrelationNumber() {
  // mt19937_64 is shared by every caller and is not thread-safe, so each draw is made under the
  // mutex; the static initialiser itself runs once under the language's guarantee.
  static std::mutex mu;
  static std::mt19937_64 generator = [] {
    std::random_device device;
    // Eight draws from random_device feed the seed sequence, spreading more entropy over the
    // generator's state than a single seed value would.
    std::seed_seq seed{device(), device(), device(), device(), device(), device(), device(), device()};
    return std::mt19937_64(seed);
  }();
  // The upper bound is the largest signed 64-bit value, so the decimal id always fits a signed
  // 64-bit integer.
  std::uniform_int_distribution<std::uint64_t> distribution(0, std::numeric_limits<std::int64_t>::max());
  std::lock_guard lock(mu);
  return distribution(generator);
}

// Decodes an already parsed value, so one parse serves both the relay head and the full record.
template <typename T>
Result<T> DecodeParsed(const json::Value& value) {
  T out{};
  if (auto st = json::FromValue(value, out); !st) return Fail(std::move(st.error()));
  return out;
}

// Holds only the relay type, read first to choose which full record to decode.
struct RelayTypeOnly {
  std::string Type;
};

bool EqualFold(std::string_view a, std::string_view b) { return json::KeyEqualFold(a, b); }

// Compares case-insensitively with the four SDP type names and rewrites a match to the lower-case
// spelling, e.g. "Offer" becomes "offer"; anything else is an error.
Status NormaliseSdpType(SessionDescription& description) {
  static constexpr std::array<std::string_view, 4> kTypes = {"offer", "pranswer", "answer", "rollback"};
  for (std::string_view type : kTypes) {
    if (EqualFold(description.Type, type)) {
      description.Type = std::string(type);
      return {};
    }
  }
  return Fail(Errorf("invalid session description type: {}", description.Type));
}

}  // namespace
}  // namespace quorinth::signaling

namespace quorinth::json {
template <>
struct Record<signaling::RelayTypeOnly> {
  static constexpr auto fields = std::make_tuple(F("type", &signaling::RelayTypeOnly::Type));
};
}  // namespace quorinth::json

namespace quorinth::signaling {

// The correlation id is the decimal text of a random number; Data stays default and AccessToken
// empty, which the record leaves out.
RPCRequest CreateRPCRequest(std::string_view type) {
  RPCRequest request;
  request.PacketType = std::string(kPacketRequest);
  request.CorrelationID = fmt::format("{}", NextCorrelationNumber());
  request.Type = std::string(type);
  return request;
}

Result<std::string> UnmarshalInboundPacket(std::string_view message) {
  auto packet = json::Decode<InboundPacket>(message);
  if (!packet) return Fail(std::move(packet.error()));
  return std::move(packet->PacketType);
}

Result<RPCResponse> UnmarshalRPCResponse(std::string_view message) { return json::Decode<RPCResponse>(message); }

// A parse error returns before partial is touched. After a decoding error, partial holds the
// fields that did decode, because out is copied into it before the status is checked.
Result<ServerMessage> UnmarshalServerMessage(std::string_view message, ServerMessage* partial) {
  auto parsed = json::Parse(message);
  if (!parsed) return Fail(std::move(parsed.error()));
  ServerMessage out;
  Status st = json::FromValue(*parsed, out);
  if (partial != nullptr) *partial = out;
  if (!st) return Fail(std::move(st.error()));
  return out;
}

// Both failure paths before the type is known carry the same wrapping message.
Result<InboundRelayPacket> UnmarshalRelayPacket(std::string_view message) {
  auto parsed = json::Parse(message);
  if (!parsed) return Fail(Wrap(std::move(parsed.error()), "failed to parse relay type"));
  auto head = DecodeParsed<RelayTypeOnly>(*parsed);
  if (!head) return Fail(Wrap(std::move(head.error()), "failed to parse relay type"));

  const std::string& type = head->Type;
  if (type == kRelayRequestWindowList) return DecodeParsed<RelayPacketRequestWindowList>(*parsed);
  if (type == kRelayRequestStreamReadiness) return DecodeParsed<RelayPacketRequestStreamReadiness>(*parsed);
  if (type == kRelaySelectWindow) return DecodeParsed<RelayPacketSelectWindow>(*parsed);
  if (type == kRelayICECandidate) return DecodeParsed<RelayPacketInboundICECandidate>(*parsed);
  if (type == kRelayRTCOffer) {
    auto offer = DecodeParsed<RelayPacketRTCOffer>(*parsed);
    if (!offer) return Fail(std::move(offer.error()));
    if (auto st = NormaliseSdpType(offer->Data); !st) return Fail(std::move(st.error()));
    return *std::move(offer);
  }
  // These are the types the host itself sends, so receiving one is reported apart from an unknown
  // type.
  if (type == kRelayRTCAnswer || type == kRelayWindowList || type == kRelayStreamReadiness) {
    return Fail(Errorf("Didn't expect to receive {}", type));
  }
  return Fail(Errorf("unknown relay type: {}", type));
}

// Returns empty when the foundation or address is missing or the type or protocol is not one of
// the listed names. E.g. foundation 1, component 1, udp, priority 100, port 5000, type host gives
// "1 1 udp 100 <address> 5000 typ host".
std::string CandidateAttribute(const LocalICECandidate& c) {
  const bool knownType = c.Typ == "host" || c.Typ == "srflx" || c.Typ == "prflx" || c.Typ == "relay";
  const bool knownProtocol = c.Protocol == "udp" || c.Protocol == "tcp";
  if (c.Foundation.empty() || c.Address.empty() || !knownType || !knownProtocol) return {};
  std::string out = fmt::format("{} {} {} {} {} {} typ {}", c.Foundation, c.Component, c.Protocol, c.Priority,
                                c.Address, c.Port, c.Typ);
  // raddr and rport are added whenever a related address is set, whatever the candidate type;
  // tcptype only for TCP candidates.
  if (!c.RelatedAddress.empty()) out += fmt::format(" raddr {} rport {}", c.RelatedAddress, c.RelatedPort);
  if (c.Protocol == "tcp" && !c.TCPType.empty()) out += fmt::format(" tcptype {}", c.TCPType);
  return out;
}

// sdpMid and the index are set explicitly so they go out as "" and 0 rather than unset; a
// candidate CandidateAttribute rejects still yields just "candidate:".
ICECandidateInit OutboundCandidateInit(const LocalICECandidate& candidate) {
  ICECandidateInit init;
  init.Candidate = "candidate:" + CandidateAttribute(candidate);
  init.SDPMid = std::string();
  init.SDPMLineIndex = 0;
  return init;
}

}  // namespace quorinth::signaling
