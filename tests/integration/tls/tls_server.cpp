// <utility> first: Boost 1.74's asio/awaitable.hpp uses std::exchange without it.
#include <utility>

#include "tls_server.h"

#include <openssl/ssl.h>
#include <sys/socket.h>

#include <fmt/format.h>
#include <array>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace quorinth::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Shorthand for the completion token that makes asio operations awaitable in the proxy's
// coroutines.
constexpr auto kAwait = asio::use_awaitable;

// Returns an empty string for an absent header, so a recorded field cannot tell absent from empty.
std::string Header(const http::request<http::string_body>& request, http::field field) {
  auto it = request.find(field);
  return it == request.end() ? std::string() : std::string(it->value());
}

}  // namespace

// Members initialize in declaration order: ioc before the acceptor that uses it, and the acceptor,
// bound to port 0 so the kernel picks a free port, before port reads that choice.
struct TlsServer::Impl {
  asio::io_context ioc;
  ssl::context tls{ssl::context::tls_server};
  tcp::acceptor acceptor{ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  const std::uint16_t port = acceptor.local_endpoint().port();

  std::mutex mu;
  std::condition_variable_any cv;
  std::deque<ServedConnection> served;  // guarded by mu
  // A raw descriptor, so the destructor can shut the connection down from its own thread without
  // touching the asio socket object.
  int liveSocket = -1;                  // guarded by mu: the connection being served
  bool stopping = false;                // guarded by mu
  std::jthread thread;

  // Queues the finished connection and wakes any NextConnection waiting for it.
  void Report(ServedConnection connection) {
    std::lock_guard lock(mu);
    served.push_back(std::move(connection));
    cv.notify_all();
  }

  // One connection at a time, start to end, on the server's thread.
  ServedConnection Serve(tcp::socket socket) {
    ServedConnection seen;
    websocket::stream<beast::ssl_stream<tcp::socket>> ws(std::move(socket), tls);
    auto& stream = ws.next_layer();
    beast::error_code ec;
    stream.handshake(ssl::stream_base::server, ec);
    // The requested server name is read before the handshake result is checked, so a test sees
    // which name the client sent even when the handshake failed.
    if (const char* name = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name)) {
      seen.serverName = name;
    }
    if (ec) {
      seen.handshakeError = ec.message();
      seen.ending = "TLS handshake failed: " + ec.message();
      return seen;
    }

    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    // One HTTP request is read directly over TLS; a WebSocket upgrade is recognized only after
    // this read.
    http::read(stream, buffer, request, ec);
    if (ec) {
      seen.ending = "closed before a request: " + ec.message();
      return seen;
    }
    seen.requested = true;
    seen.method = std::string(request.method_string());
    seen.target = std::string(request.target());
    seen.host = Header(request, http::field::host);
    seen.authorization = Header(request, http::field::authorization);

    if (websocket::is_upgrade(request)) {
      seen.webSocket = true;
      ws.accept(request, ec);
      // Echoes each message back with the same text or binary flag, until a read, write or close
      // ends the loop.
      while (!ec) {
        beast::flat_buffer message;
        ws.read(message, ec);
        if (ec) break;
        ws.text(ws.got_text());
        ws.write(message.data(), ec);
      }
      seen.ending = "WebSocket ended: " + ec.message();
      return seen;
    }

    http::response<http::string_body> response;
    response.version(11);
    // No keep-alive: each connection gets one answer, then a TLS shutdown.
    response.keep_alive(false);
    // Only POST /api/generate-ice-servers gets kIceServersBody; every other request gets 404.
    if (request.method() == http::verb::post && request.target() == "/api/generate-ice-servers") {
      response.result(http::status::ok);
      response.set(http::field::content_type, "application/json");
      response.body() = kIceServersBody;
    } else {
      response.result(http::status::not_found);
    }
    response.prepare_payload();
    http::write(stream, response, ec);
    stream.shutdown(ec);
    // The recorded ending carries only the status sent; write and shutdown errors are not
    // reported.
    seen.ending = "answered " + std::to_string(response.result_int());
    return seen;
  }
};

TlsServer::TlsServer(const ServerIdentity& identity) : impl_(std::make_unique<Impl>()) {
  impl_->tls.use_certificate_chain(asio::buffer(identity.certificatePem));
  impl_->tls.use_private_key(asio::buffer(identity.keyPem), ssl::context::pem);
  // The thread serves one connection at a time, records it, then accepts the next.
  impl_->thread = std::jthread([impl = impl_.get()] {
    for (;;) {
      tcp::socket socket(impl->ioc);
      beast::error_code ec;
      impl->acceptor.accept(socket, ec);
      // An accept error, such as the acceptor being shut down by the destructor, ends the thread.
      if (ec) return;
      {
        std::lock_guard lock(impl->mu);
        // Checked after accept, so a connection that arrives during shutdown is dropped instead of
        // served.
        if (impl->stopping) return;
        // Published under the lock before Serve starts, so the destructor can shut this connection
        // down.
        impl->liveSocket = socket.native_handle();
      }
      ServedConnection seen = impl->Serve(std::move(socket));
      {
        std::lock_guard lock(impl->mu);
        impl->liveSocket = -1;
      }
      impl->Report(std::move(seen));
    }
  });
}

TlsServer::~TlsServer() {
  {
    // Wakes the blocking accept, or a read on a connection a failed test left
    // open, without touching the sockets from this thread. The socket stays
    // open (no descriptor reuse) until the serving thread has dropped it.
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
    if (impl_->liveSocket >= 0) ::shutdown(impl_->liveSocket, SHUT_RDWR);
  }
  ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
  // The thread has to finish before impl_ is destroyed, since it uses the acceptor and the queue.
  impl_->thread.join();
}

std::uint16_t TlsServer::Port() const {
  return impl_->port;
}

std::optional<ServedConnection> TlsServer::NextConnection(std::stop_token token) {
  std::unique_lock lock(impl_->mu);
  // Connections come out in the order they were served; if the token is stopped before one
  // arrives, the wait returns false and the result is nullopt.
  if (!impl_->cv.wait(lock, token, [this] { return !impl_->served.empty(); })) return std::nullopt;
  ServedConnection next = std::move(impl_->served.front());
  impl_->served.pop_front();
  return next;
}

// Accept loop, tunnels and pumps all run as coroutines on the one thread that runs ioc; refuseWith
// 0 means CONNECT requests are tunnelled.
struct ConnectProxy::Impl {
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  const std::uint16_t port = acceptor.local_endpoint().port();
  std::uint16_t upstreamPort = 0;
  unsigned refuseWith = 0;
  mutable std::mutex mu;
  std::vector<ProxyRequest> requests;  // guarded by mu
  std::jthread thread;

  // Each client gets its own coroutine, so tunnels run at the same time; the loop ends on the
  // first accept error.
  asio::awaitable<void> AcceptLoop() {
    for (;;) {
      beast::error_code ec;
      tcp::socket client = co_await acceptor.async_accept(asio::redirect_error(kAwait, ec));
      if (ec) co_return;
      asio::co_spawn(ioc, Tunnel(std::move(client)), asio::detached);
    }
  }

  // Copies one direction until it ends, then passes the end on.
  static asio::awaitable<void> Pump(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
    std::array<char, 16384> chunk{};
    for (;;) {
      beast::error_code ec;
      const std::size_t n = co_await from->async_read_some(asio::buffer(chunk), asio::redirect_error(kAwait, ec));
      if (ec) break;
      co_await asio::async_write(*to, asio::buffer(chunk.data(), n), asio::redirect_error(kAwait, ec));
      if (ec) break;
    }
    beast::error_code ignored;
    to->shutdown(tcp::socket::shutdown_send, ignored);
  }

  asio::awaitable<void> Tunnel(tcp::socket socket) {
    // Shared, because the two pumps outlive this coroutine.
    auto client = std::make_shared<tcp::socket>(std::move(socket));
    beast::error_code ec;
    beast::flat_buffer buffer;
    http::request_parser<http::empty_body> parser;
    // Reads only the request header; any bytes after it stay in buffer and are forwarded below.
    co_await http::async_read_header(*client, buffer, parser, asio::redirect_error(kAwait, ec));
    if (ec) co_return;
    const auto& request = parser.get();
    {
      std::lock_guard lock(mu);
      auto auth = request.find(http::field::proxy_authorization);
      // Every request is recorded before any decision, refused ones included.
      requests.push_back({std::string(request.method_string()), std::string(request.target()),
                          auth == request.end() ? std::string() : std::string(auth->value())});
    }
    auto answer = [&](unsigned status, std::string_view reason) {
      return fmt::format("HTTP/1.1 {} {}\r\nContent-Length: 0\r\n\r\n", status, reason);
    };
    std::string reply;
    // A method other than CONNECT gets 405; a nonzero refuseWith answers each CONNECT with that
    // status.
    if (request.method() != http::verb::connect) {
      reply = answer(405, "Method Not Allowed");
    } else if (refuseWith != 0) {
      reply = answer(refuseWith, "Refused");
    }
    if (!reply.empty()) {
      co_await asio::async_write(*client, asio::buffer(reply), asio::redirect_error(kAwait, ec));
      co_return;
    }

    auto upstream = std::make_shared<tcp::socket>(ioc);
    // The CONNECT target is ignored: every tunnel goes to upstreamPort on 127.0.0.1.
    co_await upstream->async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), upstreamPort),
                                     asio::redirect_error(kAwait, ec));
    if (ec) {
      reply = answer(502, "Bad Gateway");
      co_await asio::async_write(*client, asio::buffer(reply), asio::redirect_error(kAwait, ec));
      co_return;
    }
    reply = "HTTP/1.1 200 Connection established\r\n\r\n";
    co_await asio::async_write(*client, asio::buffer(reply), asio::redirect_error(kAwait, ec));
    if (ec) co_return;
    // A client may not wait for our answer before it starts TLS.
    if (buffer.size() > 0) {
      co_await asio::async_write(*upstream, buffer.data(), asio::redirect_error(kAwait, ec));
      if (ec) co_return;
    }
    asio::co_spawn(ioc, Pump(client, upstream), asio::detached);
    asio::co_spawn(ioc, Pump(upstream, client), asio::detached);
  }
};

ConnectProxy::ConnectProxy(std::uint16_t upstreamPort, unsigned refuseWith) : impl_(std::make_unique<Impl>()) {
  impl_->upstreamPort = upstreamPort;
  impl_->refuseWith = refuseWith;
  // The accept loop is spawned before run starts, so run has work and does not return at once.
  asio::co_spawn(impl_->ioc, impl_->AcceptLoop(), asio::detached);
  impl_->thread = std::jthread([impl = impl_.get()] { impl->ioc.run(); });
}

ConnectProxy::~ConnectProxy() {
  // Open tunnels and the accept loop go with the context's pending work.
  impl_->ioc.stop();
  // The thread must stop using impl_ before impl_ is destroyed.
  impl_->thread.join();
}

std::uint16_t ConnectProxy::Port() const {
  return impl_->port;
}

std::vector<ProxyRequest> ConnectProxy::Requests() const {
  std::lock_guard lock(impl_->mu);
  // Returns a copy taken under the lock, since tunnels append from the proxy's thread.
  return impl_->requests;
}

}  // namespace quorinth::testing
