#pragma once

// A WebSocket client connection for the signaling link. The Boost.Beast machinery
// stays in websocket.cpp; callers see blocking calls that return error values.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/url.h"

namespace quorinth::signaling {

inline constexpr int kCloseNormal = 1000;
inline constexpr int kCloseGoingAway = 1001;
inline constexpr int kCloseNoStatus = 1005;
inline constexpr int kCloseAbnormal = 1006;

enum class MessageKind { Text, Binary };

struct WebSocketMessage {
  MessageKind Kind = MessageKind::Text;
  std::string Data;
};

// Why a read ended. CloseCode is set when the peer sent a close frame (its code,
// or 1005 when it had none), when the host failed the connection because the
// peer broke the protocol (the code the host sent: 1007 for text that is not
// UTF-8, 1002 otherwise), and is 1006 when the connection ended without a close
// frame; it is empty for other failures, including a local Close.
struct ReadFailure {
  Error Err;
  std::optional<int> CloseCode;
};

using ReadResult = std::expected<WebSocketMessage, ReadFailure>;

// One open connection. Read and WriteText may run on two threads at once; Close
// may be called from any thread, at any time, more than once, and wakes blocked
// reads and writes without waiting for the peer. Pings are answered and close
// frames returned inside Read.
class WebSocket {
 public:
  virtual ~WebSocket() = default;
  // The next complete message. Messages larger than the dial's MaxMessageSize are
  // skipped whole (with a warning) so one oversized message neither exhausts
  // memory nor ends the connection.
  virtual ReadResult Read() = 0;
  virtual Status WriteText(std::string_view text) = 0;
  virtual void Close() = 0;
};

// How long a closing connection waits for the server to end TCP once close
// frames have been exchanged (or the host has sent its own to fail the
// connection). The server is meant to end TCP first, but one that never does
// must not hold the connection open: after this the host drops TCP itself.
inline constexpr std::chrono::milliseconds kCloseHandshakeTimeout = std::chrono::seconds(3);

struct DialOptions {
  // Limit for everything up to the end of the opening handshake (name lookup,
  // TCP, proxy, TLS, HTTP upgrade).
  std::chrono::milliseconds HandshakeTimeout = std::chrono::seconds(45);
  // Limit for the end of the closing handshake; an open connection has no idle
  // limit at all (the signaling link has long quiet periods).
  std::chrono::milliseconds CloseTimeout = kCloseHandshakeTimeout;
  std::size_t MaxMessageSize = std::size_t{4} << 20;
  // Environment used for proxy selection; nullopt reads the process environment.
  std::optional<std::map<std::string, std::string>> Environment;
};

// Dials ws:// (loopback hosts only) or wss:// (certificate and host name verified
// against the system's trust store, or SSL_CERT_FILE / SSL_CERT_DIR when set). `token` abandons the dial.
Result<std::shared_ptr<WebSocket>> DialWebSocket(std::string_view url, const DialOptions& options = {},
                                                 std::stop_token token = {});

// A ws/wss URL; other schemes are refused.
using WebSocketURL = Url;
Result<WebSocketURL> ParseWebSocketURL(std::string_view url);

struct ProxyEndpoint {
  std::string Host;
  std::uint16_t Port = 0;
  std::string Authorization;  // "Basic ..." when the proxy URL has credentials
};
// The HTTP CONNECT proxy to use for `target`: HTTPS_PROXY (https_proxy) for wss,
// then ALL_PROXY (all_proxy); none for loopback hosts or hosts NO_PROXY
// (no_proxy) matches.
Result<std::optional<ProxyEndpoint>> ProxyFor(const WebSocketURL& target,
                                              const std::map<std::string, std::string>& environment);

}  // namespace quorinth::signaling
