// The host's two TLS clients, the signaling WebSocket and the HTTP API client,
// against a server of our own with certificates made for the test: a CA this
// process trusts through SSL_CERT_FILE, like any other program on the machine
// would, and certificates that must be refused.

#include <stdlib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "networking/signaling/websocket.h"
#include "quorinth_api/ice_servers.h"
#include "support/deadline.h"
#include "test_pki.h"
#include "tls_server.h"

namespace quorinth::testing {
namespace {

using signaling::DialOptions;
using signaling::DialWebSocket;
using ::testing::HasSubstr;

using TimeLimit = Deadline;

ServedConnection NextConnection(TlsServer& server) {
  TimeLimit limit(std::chrono::seconds(20));
  auto seen = server.NextConnection(limit.Token());
  if (!seen) ADD_FAILURE() << "the server saw no connection end within 20 s";
  return seen.value_or(ServedConnection{});
}

// Sets environment variables for one test and puts the old values back after.
// Only while no other thread reads the environment: the servers never do.
class ScopedEnv {
 public:
  explicit ScopedEnv(std::vector<std::pair<std::string, std::string>> values) {
    for (auto& [name, value] : values) {
      const char* old = std::getenv(name.c_str());
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      ::setenv(name.c_str(), value.c_str(), 1);
    }
  }
  ~ScopedEnv() {
    for (const auto& [name, old] : saved_) {
      if (old)
        ::setenv(name.c_str(), old->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Dials, sends one text message and expects it back.
Status EchoOverWebSocket(const std::string& url, const DialOptions& options = {}) {
  auto ws = DialWebSocket(url, options);
  if (!ws) return Fail(std::move(ws.error()));
  if (auto st = (*ws)->WriteText("hello over TLS"); !st) return st;
  auto echoed = (*ws)->Read();
  (*ws)->Close();
  if (!echoed) return Fail(std::move(echoed.error().Err));
  if (echoed->Data != "hello over TLS") return Fail(Errorf("echo was {:?}", echoed->Data));
  return {};
}

Result<std::vector<quorinth_api::ICEServer>> FetchIceServers(const std::string& origin) {
  return quorinth_api::GenerateIceServers(std::stop_token{}, "secret-token",
                                          {.origin = origin, .timeout = std::chrono::seconds(20)});
}

class Tls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Before any thread of ours runs: the environment is process-wide.
    char pattern[] = "/tmp/quorinth-tls-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    ca_ = std::make_unique<TestCA>("Quorinth Test CA");
    const auto caFile = dir_ / "ca.pem";
    std::ofstream(caFile) << ca_->CertificatePem();
    if (const char* old = std::getenv("SSL_CERT_FILE")) savedCertFile_ = old;
    ::setenv("SSL_CERT_FILE", caFile.c_str(), 1);
    // Traffic stays on loopback: a proxy of the machine's must not take it.
    for (const char* name : {"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy", "NO_PROXY", "no_proxy"}) {
      ::unsetenv(name);
    }
  }
  static void TearDownTestSuite() {
    if (savedCertFile_)
      ::setenv("SSL_CERT_FILE", savedCertFile_->c_str(), 1);
    else
      ::unsetenv("SSL_CERT_FILE");
    ca_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  static inline std::filesystem::path dir_;
  static inline std::unique_ptr<TestCA> ca_;
  static inline std::optional<std::string> savedCertFile_;
};

TEST_F(Tls, TrustedCertificateCarriesSignalingAndTheIceServerCall) {
  struct Case {
    std::string name;
    std::string host;
    ServerCertificateSpec spec;
    std::string serverName;  // SNI: names only
  };
  const Case cases[] = {
      {"by name", "localhost", {.dnsNames = {"localhost"}}, "localhost"},
      {"by address", "127.0.0.1", {.ipAddresses = {"127.0.0.1"}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TlsServer server(ca_->Issue(c.spec));
    const std::string authority = c.host + ":" + std::to_string(server.Port());

    auto echoed = EchoOverWebSocket("wss://" + authority + "/signal");
    EXPECT_TRUE(echoed) << echoed.error().Message();
    ServedConnection ws = NextConnection(server);
    EXPECT_TRUE(ws.webSocket) << ws.ending;
    EXPECT_EQ(ws.target, "/signal");
    EXPECT_EQ(ws.host, authority);
    EXPECT_EQ(ws.serverName, c.serverName);

    auto servers = FetchIceServers("https://" + authority);
    ASSERT_TRUE(servers) << servers.error().Message();
    ASSERT_EQ(servers->size(), 2U);
    EXPECT_EQ((*servers)[0].URLs, std::vector<std::string>{"stun:stun.quorinth.test:3478"});
    EXPECT_EQ((*servers)[1].Username, "u");
    ServedConnection api = NextConnection(server);
    EXPECT_EQ(api.method, "POST") << api.ending;
    EXPECT_EQ(api.target, "/api/generate-ice-servers");
    EXPECT_EQ(api.authorization, "Bearer secret-token");
  }
}

// Every refusal happens before a request leaves the host: the server never sees
// one. The WebSocket's OpenSSL checks run inside the handshake, so there the
// handshake itself fails; libcurl checks the name once the handshake is done
// and then hangs up.
TEST_F(Tls, UntrustedExpiredOrMisnamedCertificatesAreRefused) {
  TestCA otherCA("Some Other CA");
  const ServerCertificateSpec forLocalhost{.dnsNames = {"localhost"}};
  struct Case {
    std::string name;
    std::function<ServerIdentity()> identity;
    std::string host;
    std::string webSocketError;
    std::string httpError;
  };
  const Case cases[] = {
      {"self-signed", [&] { return SelfSigned(forLocalhost); }, "localhost", "self-signed certificate",
       "SSL certificate problem: self-signed certificate"},
      {"issued by a CA nobody trusts", [&] { return otherCA.Issue(forLocalhost); }, "localhost",
       "unable to get local issuer certificate", "SSL certificate problem: unable to get local issuer certificate"},
      {"expired",
       [&] {
         return ca_->Issue(
             {.dnsNames = {"localhost"}, .notBefore = -std::chrono::hours(48), .notAfter = -std::chrono::hours(24)});
       },
       "localhost", "certificate has expired", "SSL certificate problem: certificate has expired"},
      {"for another name", [&] { return ca_->Issue({.dnsNames = {"elsewhere.quorinth.test"}}); }, "localhost",
       "hostname mismatch", "no alternative certificate subject name matches target host name 'localhost'"},
      {"for a name, dialled by address", [&] { return ca_->Issue(forLocalhost); }, "127.0.0.1", "IP address mismatch",
       "no alternative certificate subject name matches target host name '127.0.0.1'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TlsServer server(c.identity());
    const std::string authority = c.host + ":" + std::to_string(server.Port());

    auto ws = DialWebSocket("wss://" + authority + "/signal");
    ASSERT_FALSE(ws) << "dial succeeded";
    EXPECT_THAT(ws.error().Message(), HasSubstr("TLS handshake: certificate verify failed"));
    EXPECT_THAT(ws.error().Message(), HasSubstr(c.webSocketError));
    ServedConnection seenByServer = NextConnection(server);
    EXPECT_FALSE(seenByServer.handshakeError.empty()) << seenByServer.ending;
    EXPECT_FALSE(seenByServer.requested) << seenByServer.ending;

    auto servers = FetchIceServers("https://" + authority);
    ASSERT_FALSE(servers) << "request succeeded";
    EXPECT_THAT(servers.error().Message(), HasSubstr("request failed: "));
    EXPECT_THAT(servers.error().Message(), HasSubstr(c.httpError));
    seenByServer = NextConnection(server);
    EXPECT_FALSE(seenByServer.requested) << seenByServer.ending;
  }
}

// The proxy tunnels to our server whatever name it is asked for, and the names
// used here resolve nowhere: a connection that works went through the tunnel.
TEST_F(Tls, ConnectProxyTunnelsBothClientsAndTheNameIsCheckedAtTheFarEnd) {
  TlsServer server(ca_->Issue({.dnsNames = {"signaling.quorinth.test"}}));
  ConnectProxy proxy(server.Port());
  const std::string proxyUrl = "http://tunnel:s%40cret@127.0.0.1:" + std::to_string(proxy.Port());
  DialOptions options;
  options.Environment = std::map<std::string, std::string>{{"HTTPS_PROXY", proxyUrl}};

  auto echoed = EchoOverWebSocket("wss://signaling.quorinth.test:8443/signal", options);
  ASSERT_TRUE(echoed) << echoed.error().Message();
  ServedConnection ws = NextConnection(server);
  EXPECT_TRUE(ws.webSocket) << ws.ending;
  EXPECT_EQ(ws.serverName, "signaling.quorinth.test");
  EXPECT_EQ(ws.host, "signaling.quorinth.test:8443");
  ASSERT_EQ(proxy.Requests().size(), 1U);
  EXPECT_EQ(proxy.Requests()[0].method, "CONNECT");
  EXPECT_EQ(proxy.Requests()[0].target, "signaling.quorinth.test:8443");
  EXPECT_EQ(proxy.Requests()[0].proxyAuthorization, "Basic dHVubmVsOnNAY3JldA==");  // tunnel:s@cret

  // Through the tunnel the certificate must still match the name dialled, not
  // the proxy's.
  auto misnamed = DialWebSocket("wss://other.quorinth.test:8443/signal", options);
  ASSERT_FALSE(misnamed);
  EXPECT_THAT(misnamed.error().Message(), HasSubstr("hostname mismatch"));
  EXPECT_FALSE(NextConnection(server).requested);
  ASSERT_EQ(proxy.Requests().size(), 2U);
  EXPECT_EQ(proxy.Requests()[1].target, "other.quorinth.test:8443");

  // libcurl finds the proxy in the process environment.
  ScopedEnv env({{"https_proxy", proxyUrl}});
  auto servers = FetchIceServers("https://signaling.quorinth.test:8443");
  ASSERT_TRUE(servers) << servers.error().Message();
  EXPECT_EQ(servers->size(), 2U);
  ServedConnection api = NextConnection(server);
  EXPECT_EQ(api.target, "/api/generate-ice-servers") << api.ending;
  EXPECT_EQ(api.host, "signaling.quorinth.test:8443");
  ASSERT_EQ(proxy.Requests().size(), 3U);
  EXPECT_EQ(proxy.Requests()[2].method, "CONNECT");
  EXPECT_EQ(proxy.Requests()[2].target, "signaling.quorinth.test:8443");
}

TEST_F(Tls, ProxyRefusingTheTunnelIsReported) {
  TlsServer server(ca_->Issue({.dnsNames = {"signaling.quorinth.test"}}));
  ConnectProxy proxy(server.Port(), 403);
  const std::string proxyUrl = "http://127.0.0.1:" + std::to_string(proxy.Port());
  DialOptions options;
  options.Environment = std::map<std::string, std::string>{{"HTTPS_PROXY", proxyUrl}};

  auto ws = DialWebSocket("wss://signaling.quorinth.test:8443/signal", options);
  ASSERT_FALSE(ws);
  EXPECT_THAT(ws.error().Message(), HasSubstr("proxy CONNECT: proxy answered 403"));

  ScopedEnv env({{"https_proxy", proxyUrl}});
  auto servers = FetchIceServers("https://signaling.quorinth.test:8443");
  ASSERT_FALSE(servers);
  EXPECT_THAT(servers.error().Message(), HasSubstr("403"));
  EXPECT_EQ(proxy.Requests().size(), 2U);
}

}  // namespace
}  // namespace quorinth::testing
