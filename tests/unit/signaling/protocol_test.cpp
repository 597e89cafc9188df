#include "networking/signaling/protocol.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>

namespace quorinth::signaling {
namespace {

struct EncodeCase {
  std::string name;
  std::function<std::string()> encode;
  std::string want;
};

RPCRequest Request(std::string_view type, std::string token) {
  RPCRequest request = CreateRPCRequest(type);
  request.CorrelationID = "42";
  request.AccessToken = std::move(token);
  return request;
}

TEST(ProtocolEncode, Table) {
  desktop::WindowInfoExt window;
  window.ExePath = "/usr/bin/game";
  window.Title = "A <b> & c";
  window.PID = 7;
  window.HWND = 4194311;
  window.Elevated = true;

  const std::vector<EncodeCase> cases = {
      {"register request carries null data and the token",
       [] { return json::Encode(Request(kRPCRegisterHost, "tok")); },
       R"({"packetType":"request","correlationId":"42","type":"register-host","data":null,"accessToken":"tok"})"},
      {"confirm request has no accessToken key", [] { return json::Encode(Request(kRPCConfirmWebRTCConnection, "")); },
       R"({"packetType":"request","correlationId":"42","type":"confirm-webrtc-connection","data":null})"},
      {"ready readiness is ready alone",
       [] {
         return json::Encode(RelayPacketStreamReadiness{"relay", "stream-readiness", {true, "", nullptr}});
       },
       R"({"packetType":"relay","type":"stream-readiness","data":{"ready":true}})"},
      {"not ready without data",
       [] {
         return json::Encode(
             RelayPacketStreamReadiness{"relay", "stream-readiness", {false, "elevation-mismatch", {}}});
       },
       R"({"packetType":"relay","type":"stream-readiness","data":{"ready":false,"reason":"elevation-mismatch"}})"},
      {"not ready with the window list",
       [&] {
         StreamReadiness readiness{false, "window-not-found", json::ToValue(std::vector{window})};
         return json::Encode(RelayPacketStreamReadiness{"relay", "stream-readiness", readiness});
       },
       R"({"packetType":"relay","type":"stream-readiness","data":{"ready":false,"reason":"window-not-found","data":)"
       R"([{"exePath":"/usr/bin/game","title":"A \u003cb\u003e \u0026 c","pid":7,"hwnd":4194311,"elevated":true}]}})"},
      {"window list with a window, hwnd a number",
       [&] {
         return json::Encode(RelayPacketWindowList{"relay", "window-list", std::vector{window}});
       },
       R"({"packetType":"relay","type":"window-list","data":[{"exePath":"/usr/bin/game",)"
       R"("title":"A \u003cb\u003e \u0026 c","pid":7,"hwnd":4194311,"elevated":true}]})"},
      {"window list that kept no window is null",
       [] {
         return json::Encode(RelayPacketWindowList{"relay", "window-list", std::nullopt});
       },
       R"({"packetType":"relay","type":"window-list","data":null})"},
      {"window list of a failed enumeration is empty",
       [] {
         return json::Encode(RelayPacketWindowList{"relay", "window-list", std::vector<desktop::WindowInfoExt>{}});
       },
       R"({"packetType":"relay","type":"window-list","data":[]})"},
      {"answer",
       [] {
         RelayPacketRTCAnswer answer;
         answer.PacketType = "relay";
         answer.Type = "rtc-answer";
         answer.Data = {"answer", "v=0\r\n"};
         return json::Encode(answer);
       },
       R"({"packetType":"relay","type":"rtc-answer","data":{"type":"answer","sdp":"v=0\r\n"}})"},
      {"outbound host candidate",
       [] {
         RelayPacketOutboundICECandidate packet;
         packet.PacketType = "relay";
         packet.Type = "ice-candidate";
         packet.Data = OutboundCandidateInit({"1", 1, "udp", 2130706431, "192.168.1.2", 5000, "host", "", 0, ""});
         return json::Encode(packet);
       },
       R"({"packetType":"relay","type":"ice-candidate","data":{"candidate":"candidate:1 1 udp 2130706431 )"
       R"(192.168.1.2 5000 typ host","sdpMid":"","sdpMLineIndex":0,"usernameFragment":null}})"},
      {"srflx candidate with related address",
       [] {
         return OutboundCandidateInit({"f", 1, "udp", 1694498815, "203.0.113.5", 6000, "srflx", "10.0.0.2", 5000, ""})
             .Candidate;
       },
       "candidate:f 1 udp 1694498815 203.0.113.5 6000 typ srflx raddr 10.0.0.2 rport 5000"},
      {"tcp candidate with its type",
       [] {
         return CandidateAttribute({"t", 1, "tcp", 1, "10.0.0.2", 9, "host", "", 0, "active"});
       },
       "t 1 tcp 1 10.0.0.2 9 typ host tcptype active"},
      {"candidate that cannot be written leaves the prefix alone",
       [] {
         return OutboundCandidateInit({"f", 1, "udp", 1, "", 0, "bogus", "", 0, ""}).Candidate;
       },
       "candidate:"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.encode(), c.want) << c.name;
}

TEST(ProtocolEncode, CorrelationIdsAreDecimalAndVary) {
  std::set<std::string> ids;
  for (int i = 0; i < 64; ++i) {
    const RPCRequest request = CreateRPCRequest(kRPCRegisterHost);
    EXPECT_EQ(request.PacketType, "request");
    EXPECT_EQ(request.Type, "register-host");
    EXPECT_TRUE(request.Data.is_null());
    EXPECT_TRUE(request.AccessToken.empty());
    ASSERT_FALSE(request.CorrelationID.empty());
    EXPECT_EQ(request.CorrelationID.find_first_not_of("0123456789"), std::string::npos) << request.CorrelationID;
    EXPECT_TRUE(request.CorrelationID == "0" || request.CorrelationID[0] != '0');
    EXPECT_LE(request.CorrelationID.size(), 19U);
    ids.insert(request.CorrelationID);
  }
  EXPECT_GT(ids.size(), 60U);
}

// Decoding: what each decoder accepts, what it yields, and its exact error texts.
struct DecodeCase {
  std::string name;
  std::string message;
  // Empty `error` means success, checked by `check`; otherwise the error text,
  // or its start when `prefix` is set.
  std::string error = {};
  bool prefix = false;
  std::function<void(const InboundRelayPacket&)> check = {};
};

TEST(ProtocolDecode, RelayTable) {
  const std::vector<DecodeCase> cases = {
      {"window-list is host-only", R"({"packetType":"relay","type":"window-list","data":[]})",
       "Didn't expect to receive window-list"},
      {"rtc-answer is host-only", R"({"packetType":"relay","type":"rtc-answer","data":{}})",
       "Didn't expect to receive rtc-answer"},
      {"stream-readiness is host-only", R"({"packetType":"relay","type":"stream-readiness"})",
       "Didn't expect to receive stream-readiness"},
      {"missing type", R"({"packetType":"relay"})", "unknown relay type: "},
      {"unknown type", R"({"packetType":"relay","type":"dance"})", "unknown relay type: dance"},
      {"not JSON", "hello", "failed to parse relay type: ", true},
      {"truncated JSON", R"({"packetType":"relay","type":"rtc-of)", "failed to parse relay type: ", true},
      {"type of the wrong JSON type", R"({"type":5})", "failed to parse relay type: ", true},
      {"request-window-list with null data", R"({"type":"request-window-list","data":null})", "", false,
       [](const InboundRelayPacket& p) { EXPECT_TRUE(std::holds_alternative<RelayPacketRequestWindowList>(p)); }},
      {"request-window-list without data", R"({"type":"request-window-list"})", "", false,
       [](const InboundRelayPacket& p) { EXPECT_TRUE(std::holds_alternative<RelayPacketRequestWindowList>(p)); }},
      {"request-window-list with members ignored", R"({"type":"request-window-list","data":{"x":1}})", "", false,
       [](const InboundRelayPacket& p) { EXPECT_TRUE(std::holds_alternative<RelayPacketRequestWindowList>(p)); }},
      {"request-window-list with data 5", R"({"type":"request-window-list","data":5})", "json: cannot unmarshal", true},
      {"request-stream-readiness with data 5", R"({"type":"request-stream-readiness","data":5})",
       "json: cannot unmarshal", true},
      {"request-stream-readiness", R"({"packetType":"relay","type":"request-stream-readiness","data":{}})", "", false,
       [](const InboundRelayPacket& p) { EXPECT_TRUE(std::holds_alternative<RelayPacketRequestStreamReadiness>(p)); }},
      {"offer with type in upper case", R"({"type":"rtc-offer","data":{"type":"OFFER","sdp":"v=0"}})", "", false,
       [](const InboundRelayPacket& p) {
         ASSERT_TRUE(std::holds_alternative<RelayPacketRTCOffer>(p));
         EXPECT_EQ(std::get<RelayPacketRTCOffer>(p).Data.Type, "offer");
         EXPECT_EQ(std::get<RelayPacketRTCOffer>(p).Data.SDP, "v=0");
       }},
      {"offer with an unknown sdp type", R"({"type":"rtc-offer","data":{"type":"hello","sdp":"v=0"}})",
       "invalid session description type: hello"},
      {"select-window with keys in another case",
       R"({"TYPE":"select-window","Data":{"EXEPATH":"/a","Title":"t",)"
       R"("pid":12,"hwnd":99}})",
       "", false,
       [](const InboundRelayPacket& p) {
         ASSERT_TRUE(std::holds_alternative<RelayPacketSelectWindow>(p));
         const auto& w = std::get<RelayPacketSelectWindow>(p).Data;
         EXPECT_EQ(w, (desktop::WindowInfo{"/a", "t", 12, 99}));
       }},
      {"select-window with a negative pid", R"({"type":"select-window","data":{"pid":-1}})", "json: cannot unmarshal",
       true},
      {"select-window with a text hwnd", R"({"type":"select-window","data":{"hwnd":"1"}})", "json: cannot unmarshal",
       true},
      {"ice candidate with nulls",
       R"({"type":"ice-candidate","data":{"candidate":"candidate:1 1 udp 1 1.2.3.4 5 typ )"
       R"(host","sdpMid":null,"sdpMLineIndex":null,"usernameFragment":null}})",
       "", false,
       [](const InboundRelayPacket& p) {
         ASSERT_TRUE(std::holds_alternative<RelayPacketInboundICECandidate>(p));
         const auto& c = std::get<RelayPacketInboundICECandidate>(p).Data;
         EXPECT_EQ(c.Candidate, "candidate:1 1 udp 1 1.2.3.4 5 typ host");
         EXPECT_FALSE(c.SDPMid.has_value());
         EXPECT_FALSE(c.SDPMLineIndex.has_value());
       }},
      {"ice candidate with values",
       R"({"type":"ice-candidate","data":{"candidate":"c","sdpMid":"0",)"
       R"("sdpMLineIndex":1,"usernameFragment":"u"}})",
       "", false,
       [](const InboundRelayPacket& p) {
         const auto& c = std::get<RelayPacketInboundICECandidate>(p).Data;
         EXPECT_EQ(c.SDPMid, "0");
         EXPECT_EQ(c.SDPMLineIndex, 1);
         EXPECT_EQ(c.UsernameFragment, "u");
       }},
      {"ice candidate index out of range", R"({"type":"ice-candidate","data":{"sdpMLineIndex":70000}})",
       "json: cannot unmarshal", true},
  };
  for (const auto& c : cases) {
    auto packet = UnmarshalRelayPacket(c.message);
    if (c.error.empty()) {
      ASSERT_TRUE(packet.has_value()) << c.name << ": " << packet.error().Message();
      if (c.check) c.check(*packet);
    } else if (c.prefix) {
      ASSERT_FALSE(packet.has_value()) << c.name;
      EXPECT_TRUE(packet.error().Message().starts_with(c.error)) << c.name << ": " << packet.error().Message();
    } else {
      ASSERT_FALSE(packet.has_value()) << c.name;
      EXPECT_EQ(packet.error().Message(), c.error) << c.name;
    }
  }
}

TEST(ProtocolDecode, RelayParseErrorKeepsItsCause) {
  auto packet = UnmarshalRelayPacket("not json");
  ASSERT_FALSE(packet.has_value());
  ASSERT_NE(packet.error().Cause(), nullptr);
  EXPECT_EQ(packet.error().Message(), "failed to parse relay type: " + packet.error().Cause()->Message());
}

TEST(ProtocolDecode, HeadsResponsesAndServerMessages) {
  EXPECT_EQ(UnmarshalInboundPacket(R"({"PACKETTYPE":"response"})").value(), "response");
  EXPECT_EQ(UnmarshalInboundPacket(R"({"packetType":"x","PacketType":"relay"})").value(), "x");  // exact key wins
  EXPECT_EQ(UnmarshalInboundPacket(R"({})").value(), "");
  EXPECT_FALSE(UnmarshalInboundPacket(R"({"packetType":1})").has_value());
  EXPECT_FALSE(UnmarshalInboundPacket("[").has_value());

  auto bare = UnmarshalRPCResponse(R"({"packetType":"response","correlationId":"9","data":{"ok":true}})");
  ASSERT_TRUE(bare.has_value());
  EXPECT_TRUE(bare->Data.Ok);
  EXPECT_TRUE(bare->Data.Data.is_null());
  EXPECT_FALSE(bare->Data.Error.has_value());
  auto refused = UnmarshalRPCResponse(R"({"correlationId":"9","data":{"ok":false,"error":"accessToken is required"}})");
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->Data.Error, "accessToken is required");
  EXPECT_FALSE(UnmarshalRPCResponse(R"({"correlationId":9})").has_value());
  EXPECT_FALSE(UnmarshalRPCResponse(R"({"data":{"ok":"yes"}})").has_value());

  auto notice = UnmarshalServerMessage(R"({"packetType":"server-message","type":"error","data":{"message":"m"}})");
  ASSERT_TRUE(notice.has_value());
  EXPECT_EQ(notice->Type, "error");
  EXPECT_EQ(notice->Data.Message, "m");
  auto silent = UnmarshalServerMessage(R"({"type":"viewer-connected","data":{"message":null}})");
  ASSERT_TRUE(silent.has_value());
  EXPECT_FALSE(silent->Data.Message.has_value());
  ServerMessage partial;
  EXPECT_FALSE(UnmarshalServerMessage(R"({"type":"error","data":"oops"})", &partial).has_value());
  EXPECT_EQ(partial.Type, "error");
}

}  // namespace
}  // namespace quorinth::signaling
