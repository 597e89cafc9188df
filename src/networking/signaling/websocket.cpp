// <utility> first: Boost 1.74's asio/awaitable.hpp uses std::exchange without it.
#include "networking/signaling/websocket.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>

#include "core/log.h"

// POSIX's process environment, an array of "NAME=value" C strings ending in a null pointer; only
// ProcessEnvironment reads it.
extern char** environ;

namespace quorinth::signaling {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Completion token that makes each Asio call in the coroutines below return an awaitable; it is
// combined with redirect_error so failures come back in an error_code instead of as exceptions.
constexpr auto kAwait = asio::use_awaitable;

// ASCII lower-casing; each char is cast to unsigned char before std::tolower, because passing a
// negative char value is undefined behaviour.
std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

// Accepts only a whole decimal number from 1 to 65535: "0", "65536", "80x" and "" all give
// nullopt.
std::optional<std::uint16_t> ParsePort(std::string_view text) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// Splits "host", "host:port", "[v6]" or "[v6]:port".
Result<std::pair<std::string, std::optional<std::uint16_t>>> SplitHostPort(std::string_view authority) {
  // A bracketed form takes the host between the brackets, so "[::1]:8080" gives host "::1" and
  // port 8080. Otherwise the last ':' splits, so "example.com:8443" gives port 8443, and
  // "example.com:" leaves the port empty, which means no port.
  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return Fail(Errorf("invalid host {:?}", authority));
    host = authority.substr(1, close - 1);
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (!rest.starts_with(':')) return Fail(Errorf("invalid host {:?}", authority));
      port = rest.substr(1);
    }
  } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return Fail(Errorf("missing host in {:?}", authority));
  std::optional<std::uint16_t> portNumber;
  if (!port.empty()) {
    portNumber = ParsePort(port);
    if (!portNumber) return Fail(Errorf("invalid port {:?}", port));
  }
  return std::pair{std::string(host), portNumber};
}

std::string PercentDecode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned value = 0;
    // A '%' is decoded only when two hex digits follow it. "a%41" gives "aA", while a lone "%" or
    // "%zz" is copied through unchanged.
    if (text[i] == '%' && i + 2 < text.size() &&
        std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16).ptr == text.data() + i + 3) {
      out += static_cast<char>(value);
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Entries without '=' are skipped. For a duplicate name, emplace keeps the first entry.
std::map<std::string, std::string> ProcessEnvironment() {
  std::map<std::string, std::string> env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    const auto eq = text.find('=');
    if (eq != std::string_view::npos) env.emplace(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
  }
  return env;
}

// The upper-case name wins over the lower-case one, and an empty value counts as unset. For
// example, an empty HTTPS_PROXY still lets a non-empty https_proxy through.
std::string Lookup(const std::map<std::string, std::string>& env, const std::string& upper) {
  if (auto it = env.find(upper); it != env.end() && !it->second.empty()) return it->second;
  if (auto it = env.find(Lower(upper)); it != env.end() && !it->second.empty()) return it->second;
  return {};
}

// NO_PROXY is a comma-separated list, and each entry is trimmed. "*" matches every host. An entry
// with '/' is a CIDR network and applies only when the target host is an IP literal. Any other
// entry is a host name, optionally with a port that must equal the target's.
bool NoProxyMatches(std::string_view noProxy, const WebSocketURL& target) {
  const std::string host = Lower(target.host);
  boost::system::error_code addressError;
  const auto address = asio::ip::make_address(host, addressError);
  std::string_view rest = noProxy;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    std::string_view entry = Trim(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.find('/') != std::string_view::npos) {
      // The target is a name, not an address, so a network entry cannot match it.
      if (addressError) continue;
      boost::system::error_code ec;
      if (address.is_v4()) {
        const auto net = asio::ip::make_network_v4(std::string(entry), ec);
        if (!ec && asio::ip::network_v4(address.to_v4(), 32).is_subnet_of(net)) return true;
        if (!ec && net.network() == address.to_v4() && net.prefix_length() == 32) return true;
      } else {
        const auto net = asio::ip::make_network_v6(std::string(entry), ec);
        if (!ec && asio::ip::network_v6(address.to_v6(), 128).is_subnet_of(net)) return true;
      }
      continue;
    }
    // An unparsable entry is ignored, not reported. "example.com:8443" is skipped for a target on
    // port 443.
    auto split = SplitHostPort(entry);
    if (!split) continue;
    if (split->second && *split->second != target.port) continue;
    std::string name = Lower(split->first);
    // "*.example.com" becomes ".example.com". A leading-dot entry matches "a.example.com" and
    // "example.com" itself. A bare "example.com" matches the same two hosts through the
    // ".example.com" suffix test.
    if (name.starts_with("*.")) name.erase(0, 1);
    if (name.starts_with('.')) {
      if (host.ends_with(name) || host == name.substr(1)) return true;
    } else if (host == name || host.ends_with("." + name)) {
      return true;
    }
  }
  return false;
}

// Hands one result from the I/O thread to the thread that waits for it.
template <typename T>
class Waiter {
 public:
  // The value is stored under the lock and the waiter is notified after the lock is released. Set
  // is meant to be called once per Waiter.
  void Set(T value) {
    {
      std::lock_guard lock(mu_);
      value_.emplace(std::move(value));
    }
    cv_.notify_all();
  }
  // Blocks until Set has run, then moves the value out, so a second Wait would see a moved-from
  // value.
  T Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return value_.has_value(); });
    return std::move(*value_);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> value_;
};

// Names of the standard WebSocket close status codes. Codes not listed here, including application
// codes, print as "unknown".
std::string CloseCodeName(int code) {
  switch (code) {
    case 1000:
      return "normal";
    case 1001:
      return "going away";
    case 1002:
      return "protocol error";
    case 1003:
      return "unsupported data";
    case 1005:
      return "no status";
    case 1006:
      return "abnormal closure";
    case 1007:
      return "invalid payload data";
    case 1008:
      return "policy violation";
    case 1009:
      return "message too big";
    case 1011:
      return "internal server error";
    default:
      return "unknown";
  }
}

// For example, code 1000 with reason "bye" gives "websocket: close 1000 (normal): bye". With no
// reason, the text ends after the name.
ReadFailure CloseFailure(int code, std::string_view reason) {
  std::string text = fmt::format("websocket: close {} ({})", code, CloseCodeName(code));
  if (!reason.empty()) text += fmt::format(": {}", reason);
  return ReadFailure{Error(kClosed, std::move(text)), code};
}

// The code of the close frame Beast sends when it fails the connection because
// the server broke the protocol; none for other failures.
std::optional<int> FailureCloseCode(const boost::system::error_code& ec) {
  // The specific payload error is tested before the general protocol-violation condition, so a bad
  // payload reports 1007.
  if (ec == websocket::error::bad_frame_payload) return 1007;
  if (ec == websocket::condition::protocol_violation) return 1002;
  return std::nullopt;
}

// The layer under the WebSocket protocol, with a limit on the closing
// handshake's last step. Once close frames have gone out (the server's close
// answered, or one of ours failing the connection), Beast waits for the server
// to end TCP, as a client should; Beast arms no timer of its own for a close
// that a read starts, so a server that never ends TCP would hold the read, and
// the whole connection, for good. After `closeTimeout` the socket is closed and
// the close completes as if the server had ended TCP. Everything here runs on
// the connection's I/O thread.
template <class Next>
class CloseLimitedStream {
 public:
  using executor_type = typename Next::executor_type;
  using next_layer_type = Next;

  // The remaining arguments build the next layer, and the timer shares that layer's executor, so
  // its handler runs on the same I/O thread as the socket operations.
  template <class... Args>
  explicit CloseLimitedStream(std::chrono::milliseconds closeTimeout, Args&&... args)
      : next_(std::forward<Args>(args)...), timer_(next_.get_executor()), closeTimeout_(closeTimeout) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return next_.async_read_some(buffers, std::forward<Token>(token));
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return next_.async_write_some(buffers, std::forward<Token>(token));
  }

  // A local abort closes the socket at once; the limit has nothing left to do.
  void StopCloseLimit() { timer_.cancel(); }

  // Found by Beast through argument-dependent lookup, in place of the next
  // layer's own teardown.
  template <class Handler>
  friend void async_teardown(beast::role_type role, CloseLimitedStream& stream, Handler&& handler) {
    // Reset for each teardown, so a previous timeout cannot turn a later real error into success.
    stream.gaveUp_ = false;
    stream.timer_.expires_after(stream.closeTimeout_);
    // A cancelled wait (ec set) means the teardown finished or abort ran first, so nothing is
    // closed then.
    stream.timer_.async_wait([&stream](const boost::system::error_code& ec) {
      if (ec) return;
      stream.gaveUp_ = true;
      boost::system::error_code ignored;
      beast::get_lowest_layer(stream.next_).socket().close(ignored);
    });
    using beast::websocket::async_teardown;
    // The using-declaration lets argument-dependent lookup find the next layer's own teardown,
    // which the timer races against.
    async_teardown(role, stream.next_,
                   [&stream, handler = std::forward<Handler>(handler)](boost::system::error_code ec) mutable {
                     // Stops the timer so it cannot close the socket after the handler has already
                     // run.
                     stream.timer_.cancel();
                     // Our own close of the socket is the end of the wait, not a failure.
                     if (stream.gaveUp_) ec = {};
                     std::move(handler)(ec);
                   });
  }

 private:
  Next next_;
  asio::steady_timer timer_;
  const std::chrono::milliseconds closeTimeout_;
  bool gaveUp_ = false;
};

// Every socket operation runs on one private I/O thread, so Beast and OpenSSL see
// one caller at a time; the public calls post work there and wait for its result.
template <bool kSecure>
class BeastWebSocket final : public WebSocket {
  using Transport = std::conditional_t<kSecure, beast::ssl_stream<beast::tcp_stream>, beast::tcp_stream>;
  using Stream = websocket::stream<CloseLimitedStream<Transport>>;

 public:
  // The SSL context is made before the stream because the TLS stream is built on it; the optionals
  // allow that order. The I/O thread starts last, once every member exists, and work_ keeps run()
  // from returning while nothing is queued.
  BeastWebSocket(std::size_t maxMessageSize, std::chrono::milliseconds closeTimeout)
      : resolver_(ioc_), deadline_(ioc_), maxMessageSize_(maxMessageSize) {
    if constexpr (kSecure) {
      sslContext_.emplace(ssl::context::tls_client);
      stream_.emplace(closeTimeout, ioc_, *sslContext_);
    } else {
      stream_.emplace(closeTimeout, ioc_);
    }
    thread_ = std::jthread([this] { ioc_.run(); });
  }

  // abort cancels pending operations. Dropping the work guard then lets run() return once they
  // complete, so join does not hang. The thread is stopped before the other members are destroyed.
  ~BeastWebSocket() override {
    asio::post(ioc_, [this] { abort(); });
    work_.reset();
    thread_.join();
  }

  Status Handshake(const WebSocketURL& url, const std::optional<ProxyEndpoint>& proxy,
                   std::chrono::milliseconds timeout, std::stop_token token) {
    if constexpr (kSecure) {
      boost::system::error_code ec;
      // Loads the system's trust store into this connection's context. A failure here ends the
      // dial before any network step.
      sslContext_->set_default_verify_paths(ec);
      if (ec) return Fail(Errorf("could not load the system's trusted certificates: {}", ec.message()));
      // On the stream, not the context: an SSL copies its context's verify mode
      // when it is made (in the constructor), so a mode set on the context now
      // would leave this connection unverified. The trust store is read from
      // the context at handshake time, so the paths above do apply.
      stream_->next_layer().next_layer().set_verify_mode(ssl::verify_peer);
    }
    // Shared with the completion handler, so the result slot outlives whichever side finishes
    // last.
    auto waiter = std::make_shared<Waiter<Status>>();
    asio::co_spawn(ioc_, handshake(url, proxy, timeout), [waiter](std::exception_ptr error, Status status) {
      // An exception escaping the coroutine becomes a plain failure carrying its what() text.
      waiter->Set(error ? Fail(Describe(error)) : std::move(status));
    });
    // If the token is already stopped, this callback runs at once in the constructor. Either way,
    // the cancel is posted so that cancelled_ and the socket are touched only on the I/O thread.
    std::stop_callback onStop(token, [this] {
      asio::post(ioc_, [this] {
        cancelled_ = true;
        abort();
      });
    });
    return waiter->Wait();
  }

  ReadResult Read() override {
    // Held until the message arrives, so a second Read waits for the first instead of running a
    // concurrent read on the stream.
    std::lock_guard lock(readMu_);
    auto waiter = std::make_shared<Waiter<ReadResult>>();
    asio::co_spawn(ioc_, readMessage(), [waiter](std::exception_ptr error, ReadResult result) {
      if (error) result = std::unexpected(ReadFailure{Describe(error), std::nullopt});
      waiter->Set(std::move(result));
    });
    return waiter->Wait();
  }

  Status WriteText(std::string_view text) override {
    // Serialises writers the same way readMu_ serialises readers. Reads and writes may still
    // overlap each other.
    std::lock_guard lock(writeMu_);
    auto waiter = std::make_shared<Waiter<Status>>();
    asio::co_spawn(ioc_, writeMessage(std::string(text)), [waiter](std::exception_ptr error, Status status) {
      waiter->Set(error ? Fail(Describe(error)) : std::move(status));
    });
    return waiter->Wait();
  }

  void Close() override {
    // Does not wait. Blocked Read or WriteText calls return once their coroutines see the
    // cancelled operations.
    asio::post(ioc_, [this] { abort(); });
  }

 private:
  static Error Describe(std::exception_ptr error) {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      return Error(e.what());
    } catch (...) {
      return Error("unknown failure");
    }
  }

  // I/O thread only.
  void abort() {
    // Set before anything is cancelled, so every coroutine woken by the cancellation reports a
    // closed connection rather than the raw operation_aborted error.
    closed_ = true;
    boost::system::error_code ec;
    resolver_.cancel();
    deadline_.cancel();
    // Stops any closing-handshake timer too, since the socket is being closed now anyway.
    stream_->next_layer().StopCloseLimit();
    beast::get_lowest_layer(*stream_).socket().close(ec);
  }

  // A timeout is checked before a cancel. Both reach abort, and the flag set by whichever ran
  // tells the caller what happened, e.g. "could not connect to example.com: WebSocket opening
  // handshake timed out".
  Error dialError(std::string_view step, const boost::system::error_code& ec) const {
    if (timedOut_) return Error(kTimeout, fmt::format("{}: WebSocket opening handshake timed out", step));
    if (cancelled_) return Error(kCancelled, fmt::format("{}: dial cancelled", step));
    return Errorf("{}: {}", step, ec.message());
  }

  asio::awaitable<Status> handshake(WebSocketURL url, std::optional<ProxyEndpoint> proxy,
                                    std::chrono::milliseconds timeout) {
    // A cancel or timeout posted before this coroutine started has already closed the socket.
    if (closed_) co_return Fail(dialError("dial", asio::error::operation_aborted));
    // One deadline covers every step of the dial: resolve, connect, proxy CONNECT, TLS and the
    // WebSocket upgrade.
    deadline_.expires_after(timeout);
    // An error here means the timer was cancelled, either by success at the end or by abort, so
    // only a real expiry aborts.
    deadline_.async_wait([this](const boost::system::error_code& ec) {
      if (ec) return;
      timedOut_ = true;
      abort();
    });

    boost::system::error_code ec;
    // With a proxy, TCP goes to the proxy and the tunnel to the real host is requested afterwards
    // with CONNECT.
    const std::string& dialHost = proxy ? proxy->Host : url.host;
    const std::uint16_t dialPort = proxy ? proxy->Port : url.port;
    auto endpoints =
        co_await resolver_.async_resolve(dialHost, std::to_string(dialPort), asio::redirect_error(kAwait, ec));
    // closed_ is checked as well as ec, because an operation can complete without error just as
    // abort runs.
    if (ec || closed_) co_return Fail(dialError(fmt::format("could not resolve {}", dialHost), ec));

    auto& lowest = beast::get_lowest_layer(*stream_);
    co_await lowest.async_connect(endpoints, asio::redirect_error(kAwait, ec));
    if (ec || closed_) co_return Fail(dialError(fmt::format("could not connect to {}", dialHost), ec));

    // A ':' in the host marks an IPv6 literal, which needs brackets. This gives "[::1]:443" or
    // "example.com:443".
    const bool v6 = url.host.find(':') != std::string::npos;
    const std::string bracketedHost = v6 ? "[" + url.host + "]" : url.host;
    const std::string authority = fmt::format("{}:{}", bracketedHost, url.port);
    if (proxy) {
      // The CONNECT request target is the host:port authority, sent as HTTP/1.1 (11).
      http::request<http::empty_body> request(http::verb::connect, authority, 11);
      request.set(http::field::host, authority);
      if (!proxy->Authorization.empty()) request.set(http::field::proxy_authorization, proxy->Authorization);
      co_await http::async_write(lowest, request, asio::redirect_error(kAwait, ec));
      if (ec || closed_) co_return Fail(dialError("proxy CONNECT", ec));
      beast::flat_buffer buffer;
      http::response_parser<http::empty_body> parser;
      parser.skip(true);  // a CONNECT answer has no body to wait for
      co_await http::async_read_header(lowest, buffer, parser, asio::redirect_error(kAwait, ec));
      if (ec || closed_) co_return Fail(dialError("proxy CONNECT", ec));
      // Any 2xx answer opens the tunnel. A 407, for example, gives 407/100 = 4 and fails with
      // "proxy answered 407".
      if (parser.get().result_int() / 100 != 2) {
        co_return Fail(Errorf("proxy CONNECT: proxy answered {}", parser.get().result_int()));
      }
    }

    if constexpr (kSecure) {
      auto& tls = stream_->next_layer().next_layer();
      SSL* handle = tls.native_handle();
      boost::system::error_code addressError;
      // The parse decides only whether the host is an IP literal: names get SNI and a host-name
      // check, and addresses get an IP check without SNI.
      asio::ip::make_address(url.host, addressError);
      if (addressError) {
        // SNI only for names; certificate checked against the name or the address.
        SSL_set_tlsext_host_name(handle, url.host.c_str());
        X509_VERIFY_PARAM_set1_host(SSL_get0_param(handle), url.host.c_str(), 0);
      } else {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(handle), url.host.c_str());
      }
      co_await tls.async_handshake(ssl::stream_base::client, asio::redirect_error(kAwait, ec));
      if (ec || closed_) {
        // "certificate verify failed" alone does not say which check refused the
        // server; the verify result does (expired, unknown issuer, wrong name).
        if (const long verify = SSL_get_verify_result(handle); ec && !closed_ && verify != X509_V_OK) {
          co_return Fail(Errorf("TLS handshake: {}: {}", ec.message(), X509_verify_cert_error_string(verify)));
        }
        co_return Fail(dialError("TLS handshake", ec));
      }
    }

    // Our own deadline covers the opening handshake and CloseLimitedStream the
    // closing one; an open connection has no idle limit and sends no pings of
    // its own (the server's pings are answered inside reads).
    websocket::stream_base::timeout options{};
    // The opening handshake is already bounded by deadline_.
    options.handshake_timeout = websocket::stream_base::none();
    options.idle_timeout = websocket::stream_base::none();
    options.keep_alive_pings = false;
    stream_->set_option(options);
    stream_->read_message_max(0);  // our own limit in readMessage skips oversized messages instead of failing
    // Each message is written as a single frame, not split by Beast.
    stream_->auto_fragment(false);
    // The default port is left out of the Host header: wss on 443 sends "example.com", and on 8443
    // sends "example.com:8443".
    const std::string hostHeader = url.port == (url.Secure() ? 443 : 80) ? bracketedHost : authority;
    co_await stream_->async_handshake(hostHeader, url.target, asio::redirect_error(kAwait, ec));
    if (ec || closed_) co_return Fail(dialError("WebSocket handshake", ec));
    // The deadline's handler sees the cancel and returns without aborting the now-open connection.
    deadline_.cancel();
    co_return Status{};
  }

  // A close frame from the server is checked first, even after a local close. Then come the local
  // close, a protocol failure that Beast answered with a close frame, and abrupt TCP or TLS
  // endings, which all report 1006.
  ReadFailure readFailure(const boost::system::error_code& ec) const {
    if (ec == websocket::error::closed) {
      const auto& reason = stream_->reason();
      // A close frame without a status code maps to kCloseNoStatus.
      const int code = reason.code == websocket::close_code::none ? kCloseNoStatus : static_cast<int>(reason.code);
      return CloseFailure(code, std::string_view(reason.reason.data(), reason.reason.size()));
    }
    if (closed_) return ReadFailure{Error(kClosed, "use of closed network connection"), std::nullopt};
    if (const auto code = FailureCloseCode(ec)) {
      return ReadFailure{Error(kClosed, fmt::format("websocket: closed the connection with {} ({}): {}", *code,
                                                    CloseCodeName(*code), ec.message())),
                         code};
    }
    if (ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
        ec == asio::error::connection_aborted || ec == ssl::error::stream_truncated) {
      return CloseFailure(kCloseAbnormal, "unexpected EOF");
    }
    return ReadFailure{Errorf("websocket: {}", ec.message()), std::nullopt};
  }

  // Reads 16 KiB chunks until the frame ends a message. An oversized message is read to its end
  // and dropped, and the loop then waits for the next one. For example, with a 20000-byte limit, a
  // 40000-byte message passes the limit at 32768 bytes and is discarded, logged at 40000.
  asio::awaitable<ReadResult> readMessage() {
    if (closed_)
      co_return std::unexpected(ReadFailure{Error(kClosed, "use of closed network connection"), std::nullopt});
    std::string data;
    std::size_t total = 0;
    bool tooBig = false;
    std::array<char, 16384> chunk{};
    for (;;) {
      boost::system::error_code ec;
      const std::size_t n = co_await stream_->async_read_some(asio::buffer(chunk), asio::redirect_error(kAwait, ec));
      if (ec) co_return std::unexpected(readFailure(ec));
      total += n;
      if (!tooBig && total > maxMessageSize_) {
        tooBig = true;
        // Frees the buffered bytes at once instead of keeping them until the message ends.
        std::string().swap(data);
      }
      if (!tooBig) data.append(chunk.data(), n);
      if (!stream_->is_message_done()) continue;
      if (!tooBig)
        co_return WebSocketMessage{stream_->got_text() ? MessageKind::Text : MessageKind::Binary, std::move(data)};
      log::Printf("Warning: dropped a WebSocket message of {} bytes (limit {})", total, maxMessageSize_);
      // Resets for the next message, so one dropped message does not end the read.
      total = 0;
      tooBig = false;
    }
  }

  asio::awaitable<Status> writeMessage(std::string text) {
    if (closed_) co_return Fail(kClosed, "use of closed network connection");
    boost::system::error_code ec;
    // Outgoing messages are sent as text frames.
    stream_->text(true);
    co_await stream_->async_write(asio::buffer(text), asio::redirect_error(kAwait, ec));
    if (ec) {
      // A failure caused by our own abort reports as a closed connection.
      if (closed_) co_return Fail(kClosed, "use of closed network connection");
      co_return Fail(Errorf("websocket: {}", ec.message()));
    }
    co_return Status{};
  }

  asio::io_context ioc_;
  // Keeps ioc_.run() alive between operations until the destructor resets it.
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(ioc_);
  std::optional<ssl::context> sslContext_;  // wss only: plain connections need no OpenSSL state
  // Optional so the constructor can build it with or without the SSL context.
  std::optional<Stream> stream_;
  tcp::resolver resolver_;
  asio::steady_timer deadline_;
  // Largest message Read returns; larger ones are skipped, not failed.
  const std::size_t maxMessageSize_;
  // Touched only on the I/O thread.
  bool closed_ = false;
  // Set only by the deadline handler; tells dialError the abort was a timeout.
  bool timedOut_ = false;
  // Set only by the stop callback; tells dialError the abort was a cancel.
  bool cancelled_ = false;
  std::mutex readMu_;   // one Read at a time
  std::mutex writeMu_;  // one WriteText at a time
  // Declared last, so it is destroyed first of the members, though the destructor has already
  // joined it.
  std::jthread thread_;
};

template <bool kSecure>
Result<std::shared_ptr<WebSocket>> DialWith(const WebSocketURL& url, const std::optional<ProxyEndpoint>& proxy,
                                            const DialOptions& options, std::stop_token token) {
  // Constructing the socket starts its I/O thread, which runs until the object is destroyed.
  auto socket = std::make_shared<BeastWebSocket<kSecure>>(options.MaxMessageSize, options.CloseTimeout);
  // On failure the socket is dropped here, and its destructor aborts and joins the I/O thread.
  if (auto st = socket->Handshake(url, proxy, options.HandshakeTimeout, token); !st) return Fail(std::move(st.error()));
  // A cancel that came as the handshake finished may already have closed the socket.
  if (token.stop_requested()) return Fail(kCancelled, "dial cancelled");
  // Returned as the WebSocket interface; the caller owns the only reference.
  return std::shared_ptr<WebSocket>(std::move(socket));
}

}  // namespace

// Only ws and wss are accepted. Parse errors are wrapped with "malformed WebSocket URL".
Result<WebSocketURL> ParseWebSocketURL(std::string_view url) {
  auto parsed = ParseUrl(url);
  if (!parsed) return Fail(Wrap(std::move(parsed.error()), "malformed WebSocket URL"));
  if (parsed->scheme != "ws" && parsed->scheme != "wss") {
    return Fail(Errorf("unsupported WebSocket URL scheme {:?}", parsed->scheme));
  }
  return parsed;
}

// HTTPS_PROXY is tried before ALL_PROXY, each upper-case first. NO_PROXY is consulted only once a
// proxy is configured, and a match means a direct connection.
Result<std::optional<ProxyEndpoint>> ProxyFor(const WebSocketURL& target,
                                              const std::map<std::string, std::string>& environment) {
  // Loopback traffic never goes through a proxy; ws:// is loopback-only anyway.
  if (!target.Secure() || IsLoopbackHost(target.host)) return std::optional<ProxyEndpoint>();
  std::string proxyUrl = Lookup(environment, "HTTPS_PROXY");
  if (proxyUrl.empty()) proxyUrl = Lookup(environment, "ALL_PROXY");
  if (proxyUrl.empty()) return std::optional<ProxyEndpoint>();
  if (NoProxyMatches(Lookup(environment, "NO_PROXY"), target)) return std::optional<ProxyEndpoint>();

  // The scheme is optional and must be http (in any case); anything after the first '/' is
  // ignored.
  std::string_view rest = proxyUrl;
  if (const auto schemeEnd = rest.find("://"); schemeEnd != std::string_view::npos) {
    const std::string scheme = Lower(rest.substr(0, schemeEnd));
    if (scheme != "http") return Fail(Errorf("unsupported proxy scheme {:?}", scheme));
    rest = rest.substr(schemeEnd + 3);
  }
  rest = rest.substr(0, rest.find('/'));
  ProxyEndpoint proxy;
  // User info ends at the last '@' and is percent-decoded before Basic encoding. For example,
  // "u%40x:pw@proxy:3128" gives credentials "u@x:pw", host "proxy" and port 3128.
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) {
    const std::string credentials = PercentDecode(rest.substr(0, at));
    std::string encoded(beast::detail::base64::encoded_size(credentials.size()), '\0');
    encoded.resize(beast::detail::base64::encode(encoded.data(), credentials.data(), credentials.size()));
    proxy.Authorization = "Basic " + encoded;
    rest = rest.substr(at + 1);
  }
  auto split = SplitHostPort(rest);
  if (!split) return Fail(Wrap(std::move(split.error()), "malformed proxy URL"));
  proxy.Host = split->first;
  // A proxy without a port is dialled on 80.
  proxy.Port = split->second.value_or(80);
  return std::optional<ProxyEndpoint>(std::move(proxy));
}

// Parses the URL and enforces TLS for non-loopback hosts. It then picks a proxy from the options'
// environment or, if none is given, the process's own environment, and dials with the TLS or plain
// stream type.
Result<std::shared_ptr<WebSocket>> DialWebSocket(std::string_view url, const DialOptions& options,
                                                 std::stop_token token) {
  auto parsed = ParseWebSocketURL(url);
  if (!parsed) return Fail(std::move(parsed.error()));
  if (auto st = RequireSecureUnlessLoopback(*parsed); !st) return Fail(std::move(st.error()));
  auto proxy = ProxyFor(*parsed, options.Environment ? *options.Environment : ProcessEnvironment());
  if (!proxy) return Fail(std::move(proxy.error()));
  try {
    if (parsed->Secure()) return DialWith<true>(*parsed, *proxy, options, token);
    return DialWith<false>(*parsed, *proxy, options, token);
  } catch (const std::exception& e) {
    // Asio/OpenSSL set-up throws on resource exhaustion; it stops here.
    return Fail(Errorf("could not set up the WebSocket connection: {}", e.what()));
  }
}

}  // namespace quorinth::signaling
