/*
 * Tests the WebSocket layer that carries signaling: URL parsing, the rule that plain ws may only
 * reach loopback hosts, proxy choice from an environment map, and dial limits. Reading is tested
 * across every way a connection can end, along with oversized messages and concurrent reads and
 * writes. Each test dials a scripted server and drives its peer directly. ReadWithin bounds a read
 * with a deadline and closes the socket to release a read that never ends.
 */
#include "networking/signaling/websocket.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "core/chan.h"
#include "core/log.h"
#include "scripted_server.h"
#include "support/join.h"

namespace quorinth::signaling {
namespace {

using testing::ScriptedServer;

TEST(WebSocketURL, ParsesAndRefusesPlainTextOffLoopback) {
  // Host is lowercased, wss defaults to port 443, and the fragment is dropped from target while
  // the query is kept.
  auto url = ParseWebSocketURL("wss://Signal.Example.com/path?q=1#frag");
  ASSERT_TRUE(url.has_value());
  EXPECT_TRUE(url->Secure());
  EXPECT_EQ(url->host, "signal.example.com");
  EXPECT_EQ(url->port, 443);
  EXPECT_EQ(url->target, "/path?q=1");
  // Brackets are stripped from an IPv6 host, and an empty path becomes "/".
  auto v6 = ParseWebSocketURL("ws://[::1]:8600");
  ASSERT_TRUE(v6.has_value());
  EXPECT_EQ(v6->host, "::1");
  EXPECT_EQ(v6->port, 8600);
  EXPECT_EQ(v6->target, "/");
  EXPECT_FALSE(ParseWebSocketURL("http://example.com/").has_value());
  // A port above 65535 is rejected.
  EXPECT_FALSE(ParseWebSocketURL("ws://example.com:99999/").has_value());

  // Any 127.x.x.x address counts as loopback, and "localhost" matches case-insensitively.
  for (std::string_view host : {"127.0.0.1", "127.8.9.10", "::1", "localhost", "LOCALHOST"}) {
    EXPECT_TRUE(IsLoopbackHost(host)) << host;
  }
  for (std::string_view host : {"10.0.0.1", "example.com", "::2", "128.0.0.1"})
    EXPECT_FALSE(IsLoopbackHost(host)) << host;

  auto refused = DialWebSocket("ws://example.com/");
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().Message().find("only loopback hosts"), std::string::npos);
}

TEST(WebSocketProxy, ChoiceFromEnvironment) {
  struct Case {
    std::string name;
    std::string url;
    std::map<std::string, std::string> env;
    std::string wantHost = {};  // empty: direct
    std::uint16_t wantPort = 0;
    std::string wantAuthorization = {};
  };
  // Cases run in order. HTTPS_PROXY is preferred over ALL_PROXY, lower-case names work, and a
  // missing port becomes 80. NO_PROXY matches whole domain suffixes, a leading dot, "*" and CIDR
  // ranges, but not an entry with a different port. Loopback and plain ws are never proxied.
  const std::vector<Case> cases = {
      {"no proxy set", "wss://s.example.com/", {}, ""},
      {"HTTPS_PROXY", "wss://s.example.com/", {{"HTTPS_PROXY", "http://proxy:3128"}}, "proxy", 3128},
      {"lower case and default port", "wss://s.example.com/", {{"https_proxy", "proxy.lan"}}, "proxy.lan", 80},
      {"ALL_PROXY as fallback", "wss://s.example.com/", {{"ALL_PROXY", "http://all:1"}}, "all", 1},
      {"HTTPS_PROXY before ALL_PROXY",
       "wss://s.example.com/",
       {{"ALL_PROXY", "http://all:1"}, {"HTTPS_PROXY", "http://https:2"}},
       "https",
       2},
      {"credentials",
       "wss://s.example.com/",
       {{"HTTPS_PROXY", "http://u%40x:p@proxy:8080/"}},
       "proxy",
       8080,
       "Basic dUB4OnA="},
      {"NO_PROXY domain suffix",
       "wss://s.example.com/",
       {{"HTTPS_PROXY", "http://proxy:1"}, {"NO_PROXY", "other.org, example.com"}},
       ""},
      {"NO_PROXY leading dot",
       "wss://s.example.com/",
       {{"HTTPS_PROXY", "http://proxy:1"}, {"no_proxy", ".example.com"}},
       ""},
      {"NO_PROXY does not match a longer name",
       "wss://notexample.com/",
       {{"HTTPS_PROXY", "http://proxy:1"}, {"NO_PROXY", "example.com"}},
       "proxy",
       1},
      {"NO_PROXY star", "wss://s.example.com/", {{"HTTPS_PROXY", "http://proxy:1"}, {"NO_PROXY", "*"}}, ""},
      {"NO_PROXY with another port",
       "wss://s.example.com/",
       {{"HTTPS_PROXY", "http://proxy:1"}, {"NO_PROXY", "s.example.com:8443"}},
       "proxy",
       1},
      {"NO_PROXY CIDR", "wss://10.1.2.3/", {{"HTTPS_PROXY", "http://proxy:1"}, {"NO_PROXY", "10.0.0.0/8"}}, ""},
      {"loopback never proxied", "wss://127.0.0.1:8600/", {{"HTTPS_PROXY", "http://proxy:1"}}, ""},
      {"plain ws never proxied", "ws://localhost/", {{"ALL_PROXY", "http://proxy:1"}}, ""},
  };
  for (const auto& c : cases) {
    auto url = ParseWebSocketURL(c.url);
    ASSERT_TRUE(url.has_value()) << c.name;
    // ProxyFor reads the given map rather than the process environment, so cases cannot affect one
    // another.
    auto proxy = ProxyFor(*url, c.env);
    ASSERT_TRUE(proxy.has_value()) << c.name << ": " << proxy.error().Message();
    if (c.wantHost.empty()) {
      // Success with no value means a direct connection.
      EXPECT_FALSE(proxy->has_value()) << c.name;
      continue;
    }
    ASSERT_TRUE(proxy->has_value()) << c.name;
    EXPECT_EQ((*proxy)->Host, c.wantHost) << c.name;
    EXPECT_EQ((*proxy)->Port, c.wantPort) << c.name;
    EXPECT_EQ((*proxy)->Authorization, c.wantAuthorization) << c.name;
  }
  auto url = ParseWebSocketURL("wss://s.example.com/");
  // An unsupported proxy scheme is an error, not a fallback to a direct connection.
  EXPECT_FALSE(ProxyFor(*url, {{"HTTPS_PROXY", "socks5://proxy:1"}}).has_value());
}

TEST(WebSocketDial, HandshakeLimit) {
  // The server accepts TCP but never completes the handshake, so only the 200 ms limit can end the
  // dial, and it does so with kTimeout.
  ScriptedServer silent(/*completeHandshakes=*/false);
  DialOptions options;
  options.HandshakeTimeout = std::chrono::milliseconds(200);
  auto ws = DialWebSocket(silent.Url(), options);
  ASSERT_FALSE(ws.has_value());
  EXPECT_TRUE(ws.error().Is(kTimeout)) << ws.error().Message();
}

TEST(WebSocketDial, StopTokenAbandonsDial) {
  ScriptedServer silent(/*completeHandshakes=*/false);
  std::stop_source stop;
  // The stop is requested before the dial begins, so the dial must return kCancelled instead of
  // waiting on the silent server.
  stop.request_stop();
  auto ws = DialWebSocket(silent.Url(), {}, stop.get_token());
  ASSERT_FALSE(ws.has_value());
  EXPECT_TRUE(ws.error().Is(kCancelled)) << ws.error().Message();
}

// Reads with a generous limit, so a read that never returns fails the test
// instead of hanging it; the socket is then closed to release the reader.
std::optional<ReadResult> ReadWithin(WebSocket& ws, std::chrono::seconds limit) {
  Chan<ReadResult> result;
  std::jthread reader([&](std::stop_token stop) { (void)result.Send(stop, ws.Read()); });
  testing::Deadline deadline(limit);
  if (auto got = result.Recv(deadline.Token())) return *std::move(got);
  ws.Close();
  // The reader thread is stopped so its hand-over of a late result gives up rather than waiting
  // for a receiver.
  reader.request_stop();  // its result is no longer wanted
  testing::JoinWithin(reader, "a read after Close");
  // nullopt means the read did not finish within the limit.
  return std::nullopt;
}

// The next message, which a test expects to be there: a read that never ends
// fails as one that found no message.
ReadResult ReadMessage(WebSocket& ws) {
  if (auto got = ReadWithin(ws, testing::kGenerousWait)) return *std::move(got);
  // No close code is attached, so a test expecting a close code fails on this too.
  return std::unexpected(ReadFailure{Error("no message within the deadline"), std::nullopt});
}

TEST(WebSocketRead, EndsWithTheCloseCode) {
  using std::chrono::hours;
  using std::chrono::milliseconds;
  struct Case {
    std::string name;
    std::function<void(testing::ServerPeer&, WebSocket&)> end;
    std::optional<int> wantCode;
    // Short where the test waits for the close limit; long where reaching it
    // would hide the fault under test.
    milliseconds closeTimeout = milliseconds(50);
  };
  // A dropped TCP connection reports 1006, and a local close reports no code. Cases without
  // hours(1) keep the 50 ms close limit.
  const std::vector<Case> cases = {
      {"server closes normally", [](auto& peer, auto&) { ASSERT_TRUE(peer.CloseWith(1000)); }, 1000, hours(1)},
      {"server goes away", [](auto& peer, auto&) { ASSERT_TRUE(peer.CloseWith(1001)); }, 1001, hours(1)},
      {"server policy close", [](auto& peer, auto&) { ASSERT_TRUE(peer.CloseWith(1008)); }, 1008, hours(1)},
      {"TCP dropped", [](auto& peer, auto&) { peer.DropTcp(); }, 1006, hours(1)},
      {"closed locally", [](auto&, auto& ws) { ws.Close(); }, std::nullopt, hours(1)},
      {"server closes, then never answers nor ends TCP",
       [](auto& peer, auto&) {
         ASSERT_TRUE(peer.CloseAndHold(1000));
         // The host answers the server's close frame with the same code before its own wait runs
         // out.
         EXPECT_EQ(peer.ReadCloseFrame().value_or(0), 1000) << "the close frame is answered";
       },
       1000},
      {"invalid UTF-8 from a server that never ends TCP",
       [](auto& peer, auto&) {
         ASSERT_TRUE(peer.SendInvalidUtf8AndHold());
         // On invalid UTF-8 the host fails the connection with 1007 and reports that code from its
         // read.
         EXPECT_EQ(peer.ReadCloseFrame().value_or(0), 1007) << "the host fails the connection";
       },
       1007},
      {"closed locally while the server withholds the end of a close",
       [](auto& peer, auto& ws) {
         ASSERT_TRUE(peer.CloseAndHold(1000));
         ASSERT_TRUE(peer.ReadCloseFrame().has_value());
         ws.Close();  // must not wait for the server
       },
       std::nullopt, hours(1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server;
    DialOptions options;
    options.CloseTimeout = c.closeTimeout;
    auto ws = DialWebSocket(server.Url(), options);
    ASSERT_TRUE(ws.has_value()) << ws.error().Message();
    auto peer = server.Accept();
    ASSERT_TRUE(peer);
    ASSERT_TRUE(peer->SendText("hello"));
    auto first = ReadMessage(**ws);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->Data, "hello");
    // The close handshake needs the client's read running, so the server side ends
    // the connection from another thread when it blocks.
    std::jthread ender([&] { c.end(*peer, **ws); });
    auto failure = ReadWithin(**ws, testing::kGenerousWait);
    testing::JoinWithin(ender, "the server's end of the connection");
    ASSERT_TRUE(failure.has_value()) << "the read never ended";
    ASSERT_FALSE(failure->has_value());
    EXPECT_EQ(failure->error().CloseCode, c.wantCode) << failure->error().Err.Message();
    // Once the read has ended, writes fail.
    EXPECT_FALSE((*ws)->WriteText("late").has_value());
  }
}

// A message over the limit is dropped and logged, while later messages arrive in order and writing
// still works.
TEST(WebSocketRead, OversizedMessageIsSkippedAndTheConnectionStays) {
  log::Capture capture;
  ScriptedServer server;
  DialOptions options;
  options.MaxMessageSize = 1024;
  auto ws = DialWebSocket(server.Url(), options);
  ASSERT_TRUE(ws.has_value());
  auto peer = server.Accept();
  ASSERT_TRUE(peer);
  ASSERT_TRUE(peer->SendText(std::string(300000, 'x')));
  ASSERT_TRUE(peer->SendBinary(std::string(1024, 'b')));  // exactly the limit passes
  ASSERT_TRUE(peer->SendText("after"));
  auto binary = ReadMessage(**ws);
  ASSERT_TRUE(binary.has_value());
  EXPECT_EQ(binary->Kind, MessageKind::Binary);
  EXPECT_EQ(binary->Data.size(), 1024U);
  auto text = ReadMessage(**ws);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->Kind, MessageKind::Text);
  EXPECT_EQ(text->Data, "after");
  // The warning gives the dropped message's full size, not the limit.
  EXPECT_TRUE(capture.Contains("Warning: dropped a WebSocket message of 300000 bytes"));
  ASSERT_TRUE((*ws)->WriteText("still here"));
  EXPECT_EQ(peer->ReadText().value_or(""), "still here");
}

// Fifty messages are written on one thread while the main thread reads their echoes. Each echo
// must come back in the order it was written.
TEST(WebSocketConcurrency, ReadAndWriteOnTwoThreads) {
  ScriptedServer server;
  auto ws = DialWebSocket(server.Url());
  ASSERT_TRUE(ws.has_value());
  auto peer = server.Accept();
  ASSERT_TRUE(peer);
  constexpr int kCount = 50;
  std::jthread writer([&] {
    for (int i = 0; i < kCount; ++i) ASSERT_TRUE((*ws)->WriteText(std::to_string(i)));
  });
  // The server echoes each message back; the client reads while it writes.
  std::jthread echo([&] {
    for (int i = 0; i < kCount; ++i) {
      auto text = peer->ReadText();
      ASSERT_TRUE(text.has_value());
      ASSERT_TRUE(peer->SendText(*text));
    }
  });
  for (int i = 0; i < kCount; ++i) {
    auto message = ReadMessage(**ws);
    ASSERT_TRUE(message.has_value());
    EXPECT_EQ(message->Data, std::to_string(i));
  }
}

}  // namespace
}  // namespace quorinth::signaling
