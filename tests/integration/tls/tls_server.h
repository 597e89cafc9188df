#pragma once

// Servers on 127.0.0.1 for the TLS tests: an HTTPS server that also accepts
// WebSocket upgrades (and echoes text messages), and a small HTTP CONNECT proxy.
// Both record what they saw for the test to check.

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "test_pki.h"

namespace quorinth::testing {

// What the server saw of one connection, reported once the connection ended.
struct ServedConnection {
  std::string handshakeError;  // empty when the TLS handshake completed
  std::string serverName;      // the name the client asked for (SNI)
  bool requested = false;      // an HTTP request or WebSocket upgrade arrived
  bool webSocket = false;
  std::string method;
  std::string target;
  std::string host;           // Host header
  std::string authorization;  // Authorization header
  std::string ending;         // how the connection ended, for failure messages
};

// The body POST /api/generate-ice-servers answers with.
inline constexpr const char* kIceServersBody =
    R"([{"urls":["stun:stun.quorinth.test:3478"]},{"urls":["turn:turn.quorinth.test:3478"],"username":"u","credential":"p"}])";

class TlsServer {
 public:
  explicit TlsServer(const ServerIdentity& identity);
  ~TlsServer();
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  [[nodiscard]] std::uint16_t Port() const;
  // The next connection, once it has ended; nullopt when `token` is cancelled first.
  std::optional<ServedConnection> NextConnection(std::stop_token token);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

struct ProxyRequest {
  std::string method;
  std::string target;  // host:port of a CONNECT
  std::string proxyAuthorization;
};

// Tunnels every CONNECT to 127.0.0.1:`upstreamPort`, whatever host it names, so a
// client can reach a name that resolves nowhere; with `refuseWith` it answers
// that status instead and tunnels nothing.
class ConnectProxy {
 public:
  explicit ConnectProxy(std::uint16_t upstreamPort, unsigned refuseWith = 0);
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  [[nodiscard]] std::uint16_t Port() const;
  [[nodiscard]] std::vector<ProxyRequest> Requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorinth::testing
