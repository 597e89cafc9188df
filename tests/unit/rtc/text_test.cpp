#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rtc/candidate.h"
#include "rtc/ice_servers.h"

namespace quorinth::rtc {
namespace {

using ::testing::ElementsAreArray;
using ::testing::StartsWith;

struct ServerCase {
  std::string name;
  std::vector<ICEServer> servers;
  std::string stun;
  std::vector<std::string> turn;
  std::vector<std::string> skippedURLs;  // each Skipped line starts with one of these, in order
};

class PlanICEServersTest : public ::testing::TestWithParam<ServerCase> {};

TEST_P(PlanICEServersTest, MapsToWebRTCBinForms) {
  const auto& c = GetParam();
  const auto plan = PlanICEServers(c.servers);
  EXPECT_EQ(plan.STUNServer, c.stun);
  std::vector<std::string> uris;
  for (const auto& t : plan.TURNServers) uris.push_back(t.URI);
  EXPECT_THAT(uris, ElementsAreArray(c.turn));
  ASSERT_EQ(plan.Skipped.size(), c.skippedURLs.size()) << ::testing::PrintToString(plan.Skipped);
  for (std::size_t i = 0; i < c.skippedURLs.size(); ++i) {
    EXPECT_THAT(plan.Skipped[i], StartsWith(c.skippedURLs[i] + ": "));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, PlanICEServersTest,
    ::testing::Values(
        ServerCase{"Empty", {}, "", {}, {}},
        ServerCase{
            "StunWithPort", {{{"stun:stun.l.google.com:19302"}, "", ""}}, "stun://stun.l.google.com:19302", {}, {}},
        ServerCase{"StunDefaultPortAndCase", {{{"STUN:Example.org"}, "", ""}}, "stun://Example.org:3478", {}, {}},
        ServerCase{"StunIPv6", {{{"stun:[2001:db8::1]:3479"}, "", ""}}, "stun://[2001:db8::1]:3479", {}, {}},
        ServerCase{"OneStunOnly",
                   {{{"stun:a.example:3478", "stun:b.example:3478"}, "", ""}},
                   "stun://a.example:3478",
                   {},
                   {"stun:b.example:3478"}},
        ServerCase{"TurnCredentialsEncoded",
                   {{{"turn:turn.example.org:3478?transport=udp", "turn:turn.example.org:3478?transport=tcp"},
                     "1700000000:alice",
                     "p@ss/w:rd+="}},
                   "",
                   {"turn://1700000000%3Aalice:p%40ss%2Fw%3Ard%2B%3D@turn.example.org:3478?transport=udp",
                    "turn://1700000000%3Aalice:p%40ss%2Fw%3Ard%2B%3D@turn.example.org:3478?transport=tcp"},
                   {}},
        ServerCase{"TurnDefaults",
                   {{{"turn:turn.example.org", "turns:turn.example.org", "turns:turn.example.org:443?transport=tcp"},
                     "u",
                     "p"}},
                   "",
                   {"turn://u:p@turn.example.org:3478", "turns://u:p@turn.example.org:5349",
                    "turns://u:p@turn.example.org:443"},
                   {}},
        ServerCase{
            "MixedServers",
            {{{"stun:stun.example.org:3478"}, "", ""}, {{"turn:[2001:db8::2]:3478?transport=udp"}, "user", "secret"}},
            "stun://stun.example.org:3478",
            {"turn://user:secret@[2001:db8::2]:3478?transport=udp"},
            {}},
        ServerCase{"Unsupported",
                   {{{"stuns:stun.example.org", "turns:t.example.org?transport=udp",
                      "turn:t.example.org?transport=sctp", "stun:s.example.org?transport=udp", "http://example.org",
                      "turn:t.example.org:99999", "turn:t.example.org:", "turn:[::1", "nothing", "turn:u@t.example.org",
                      "turn:[2001@:db8::2]:5349", "stun:[a.example]"},
                     "u",
                     "p"},
                    {{"turn:t.example.org"}, "", ""}},
                   "",
                   {},
                   {"stuns:stun.example.org", "turns:t.example.org?transport=udp", "turn:t.example.org?transport=sctp",
                    "stun:s.example.org?transport=udp", "http://example.org", "turn:t.example.org:99999",
                    "turn:t.example.org:", "turn:[::1", "nothing", "turn:u@t.example.org", "turn:[2001@:db8::2]:5349",
                    "stun:[a.example]", "turn:t.example.org"}}),
    [](const auto& testCase) { return testCase.param.name; });

TEST(ResolveTURNHosts, PutsTheAddressWhereTheNameWas) {
  const std::vector<ICEServer> servers{
      {{"stun:stun.example.org", "turn:turn.example.org:3478?transport=udp", "turns:[2001:db8::5]",
        "turn:v6.example.org", "turn:gone.example.org"},
       "u",
       "p"}};
  std::vector<std::string> asked;
  std::vector<std::string> skipped;
  auto resolved = ResolveTURNHosts(
      servers,
      [&](const std::string& host) -> Result<std::string> {
        asked.push_back(host);
        if (host == "turn.example.org") return std::string("192.0.2.7");
        if (host == "v6.example.org") return std::string("2001:db8::7");
        if (host == "[2001:db8::5]") return std::string("2001:db8::5");
        return Fail("no such host");
      },
      skipped);
  ASSERT_TRUE(resolved) << resolved.error().Message();
  ASSERT_EQ(resolved->size(), 1u);
  EXPECT_EQ((*resolved)[0].URLs, (std::vector<std::string>{"stun:stun.example.org", "turn:192.0.2.7:3478?transport=udp",
                                                          "turns:[2001:db8::5]", "turn:[2001:db8::7]"}));
  EXPECT_EQ((*resolved)[0].Username, "u");
  EXPECT_EQ(skipped, std::vector<std::string>{"turn:gone.example.org: cannot resolve gone.example.org"});
  // STUN names are libnice's to resolve, on its own threads.
  EXPECT_EQ(asked.size(), 4u);
  // The planner takes the resolved URLs with their addresses.
  const auto plan = PlanICEServers(*resolved);
  ASSERT_EQ(plan.TURNServers.size(), 3u);
  EXPECT_EQ(plan.TURNServers[0].URI, "turn://u:p@192.0.2.7:3478?transport=udp");
  EXPECT_EQ(plan.TURNServers[2].URI, "turn://u:p@[2001:db8::7]:3478");
}

TEST(ResolveTURNHosts, StopsWhenCancelled) {
  std::vector<std::string> skipped;
  int asked = 0;
  auto resolved = ResolveTURNHosts(
      {{{"turn:a.example.org", "turn:b.example.org"}, "u", "p"}},
      [&](const std::string&) -> Result<std::string> {
        ++asked;
        return Fail(kCancelled, "cancelled");
      },
      skipped);
  ASSERT_FALSE(resolved);
  EXPECT_TRUE(resolved.error().Is(kCancelled));
  EXPECT_EQ(asked, 1);
}

TEST(PercentEncode, KeepsOnlyUnreserved) {
  EXPECT_EQ(PercentEncode("aZ09-._~"), "aZ09-._~");
  EXPECT_EQ(PercentEncode("a b:c@d/é"), "a%20b%3Ac%40d%2F%C3%A9");
}

struct CandidateCase {
  std::string name;
  std::string line;
  ICECandidate want;
};

class ParseCandidateTest : public ::testing::TestWithParam<CandidateCase> {};

TEST_P(ParseCandidateTest, SplitsTheFields) {
  const auto& c = GetParam();
  auto got = ParseCandidate(c.line);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Foundation, c.want.Foundation);
  EXPECT_EQ(got->Component, c.want.Component);
  EXPECT_EQ(got->Protocol, c.want.Protocol);
  EXPECT_EQ(got->Priority, c.want.Priority);
  EXPECT_EQ(got->Address, c.want.Address);
  EXPECT_EQ(got->Port, c.want.Port);
  EXPECT_EQ(got->Typ, c.want.Typ);
  EXPECT_EQ(got->RelatedAddress, c.want.RelatedAddress);
  EXPECT_EQ(got->RelatedPort, c.want.RelatedPort);
  EXPECT_EQ(got->TCPType, c.want.TCPType);
  // Written back and read again, nothing changes.
  auto again = ParseCandidate(FormatCandidate(*got));
  ASSERT_TRUE(again);
  EXPECT_EQ(FormatCandidate(*again), FormatCandidate(*got));
}

INSTANTIATE_TEST_SUITE_P(
    Table, ParseCandidateTest,
    ::testing::Values(
        CandidateCase{"LibniceHost",
                      "candidate:1 1 UDP 2015363327 192.168.1.2 45678 typ host",
                      {"1", 1, "udp", 2015363327u, "192.168.1.2", 45678, "host", "", 0, ""}},
        CandidateCase{"AttributePrefixAndCRLF",
                      "a=candidate:5 1 UDP 2015363583 127.0.0.1 40000 typ host\r\n",
                      {"5", 1, "udp", 2015363583u, "127.0.0.1", 40000, "host", "", 0, ""}},
        CandidateCase{"ServerReflexive",
                      "candidate:2 1 UDP 1679819007 203.0.113.5 61000 typ srflx raddr 192.168.1.2 rport 45678",
                      {"2", 1, "udp", 1679819007u, "203.0.113.5", 61000, "srflx", "192.168.1.2", 45678, ""}},
        CandidateCase{"TCPActive",
                      "candidate:3 1 TCP 1015021823 192.168.1.2 9 typ host tcptype active",
                      {"3", 1, "tcp", 1015021823u, "192.168.1.2", 9, "host", "", 0, "active"}},
        CandidateCase{"ChromeRelayWithExtras",
                      "candidate:842163049 1 udp 41885439 198.51.100.7 3478 typ relay raddr 203.0.113.5 rport 50000 "
                      "generation 0 ufrag Xq3b network-id 1 network-cost 10",
                      {"842163049", 1, "udp", 41885439u, "198.51.100.7", 3478, "relay", "203.0.113.5", 50000, ""}},
        CandidateCase{
            "MDNSHost",
            "candidate:4028 1 udp 2113937151 4f3c1a52-6b1e-4c5e-9a4d-5b2f1d1e2c3b.local 54321 typ host",
            {"4028", 1, "udp", 2113937151u, "4f3c1a52-6b1e-4c5e-9a4d-5b2f1d1e2c3b.local", 54321, "host", "", 0, ""}},
        CandidateCase{"IPv6Prflx",
                      "candidate:9 1 UDP 1845501695 fd00::2 50001 typ prflx",
                      {"9", 1, "udp", 1845501695u, "fd00::2", 50001, "prflx", "", 0, ""}}),
    [](const auto& testCase) { return testCase.param.name; });

TEST(ParseCandidate, RefusesMalformedLines) {
  for (const char* line : {
           "",
           "foo",
           "candidate:1 1 udp",
           "candidate:1 1 sctp 1 1.2.3.4 5 typ host",
           "candidate:1 1 udp 1 1.2.3.4 70000 typ host",
           "candidate:1 1 udp x 1.2.3.4 5 typ host",
           "candidate:1 1 udp 1 1.2.3.4 5 type host",
           "candidate:1 1 udp 1 1.2.3.4 5 typ unknown",
           "candidate:1 1 udp 1 1.2.3.4 5 typ srflx raddr 1.2.3.4 rport x",
           "candidate:1 1 udp 1 1.2.3.4 5 typ host generation",
           "candidate:1 1 tcp 1 1.2.3.4 5 typ host tcptype active\r x",
           "candidate:1 1 udp 1 1.2.3.4 5 typ host\x01",
       }) {
    EXPECT_FALSE(ParseCandidate(line)) << line;
  }
}

}  // namespace
}  // namespace quorinth::rtc
