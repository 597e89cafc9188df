#include "scripted_server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <array>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "core/chan.h"
#include "support/deadline.h"

namespace quorinth::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

class BeastPeer final : public ServerPeer {
 public:
  explicit BeastPeer(tcp::socket socket) : ws_(std::move(socket)) {}

  Status Handshake() {
    beast::error_code ec;
    ws_.accept(ec);
    if (ec) return Fail(ec.message());
    return {};
  }

  Status SendText(std::string_view text) override { return write(text, true); }
  Status SendBinary(std::string_view data) override { return write(data, false); }

  Result<std::string> ReadText() override {
    return Bounded([this] { return readText(); });
  }

  Status CloseWith(int code) override {
    return Bounded([this, code] { return closeWith(code); });
  }

  void DropTcp() override {
    auto& socket = beast::get_lowest_layer(ws_);
    ::shutdown(socket.native_handle(), SHUT_RDWR);
    beast::error_code ec;
    socket.close(ec);
  }

  // The hold modes write frames by hand: Beast would answer the client's close
  // frame and end TCP, which is exactly what these servers must not do.
  Status CloseAndHold(int code) override {
    const std::array<std::uint8_t, 4> frame = {0x88, 0x02, static_cast<std::uint8_t>(code >> 8),
                                               static_cast<std::uint8_t>(code & 0xff)};
    return writeRaw(frame);
  }

  Status SendInvalidUtf8AndHold() override {
    // "(" after a UTF-8 lead byte that needs a continuation byte.
    const std::array<std::uint8_t, 4> frame = {0x81, 0x02, 0xc3, 0x28};
    return writeRaw(frame);
  }

  Result<int> ReadCloseFrame() override {
    return Bounded([this] { return readCloseFrame(); });
  }

 private:
  // Runs `wait` (a wait for the client) with the deadline of a test: past it
  // the socket is shut down under the wait, which then fails, and the failure
  // says why.
  template <typename Wait>
  auto Bounded(Wait wait) -> decltype(wait()) {
    const Deadline deadline;
    const int fd = beast::get_lowest_layer(ws_).native_handle();
    std::stop_callback giveUp(deadline.Token(), [fd] { ::shutdown(fd, SHUT_RDWR); });
    auto result = wait();
    if (deadline.Token().stop_requested()) return Fail("the client did not answer within the deadline");
    return result;
  }

  Result<std::string> readText() {
    for (;;) {
      beast::flat_buffer buffer;
      beast::error_code ec;
      ws_.read(buffer, ec);
      if (ec) return Fail(ec.message());
      if (ws_.got_text()) return beast::buffers_to_string(buffer.data());
    }
  }

  Status closeWith(int code) {
    beast::error_code ec;
    ws_.close(websocket::close_reason(static_cast<std::uint16_t>(code)), ec);
    if (ec) return Fail(ec.message());
    return {};
  }

  Result<int> readCloseFrame() {
    auto& socket = ws_.next_layer();
    for (;;) {
      beast::error_code ec;
      std::array<std::uint8_t, 2> head{};
      asio::read(socket, asio::buffer(head), ec);
      if (ec) return Fail(ec.message());
      std::uint64_t length = head[1] & 0x7fU;
      if (length >= 126) {
        std::array<std::uint8_t, 8> extended{};
        const std::size_t size = length == 126 ? 2 : 8;
        asio::read(socket, asio::buffer(extended.data(), size), ec);
        if (ec) return Fail(ec.message());
        length = 0;
        for (std::size_t i = 0; i < size; ++i) length = (length << 8) | extended[i];
      }
      std::array<std::uint8_t, 4> mask{};
      if ((head[1] & 0x80U) != 0) asio::read(socket, asio::buffer(mask), ec);
      if (ec) return Fail(ec.message());
      std::vector<std::uint8_t> payload(length);
      asio::read(socket, asio::buffer(payload), ec);
      if (ec) return Fail(ec.message());
      for (std::size_t i = 0; i < payload.size(); ++i) payload[i] ^= mask[i % 4];
      if ((head[0] & 0x0fU) != 0x8) continue;
      if (payload.size() < 2) return 1005;
      return (payload[0] << 8) | payload[1];
    }
  }

  template <std::size_t N>
  Status writeRaw(const std::array<std::uint8_t, N>& bytes) {
    beast::error_code ec;
    asio::write(ws_.next_layer(), asio::buffer(bytes), ec);
    if (ec) return Fail(ec.message());
    return {};
  }

  Status write(std::string_view data, bool text) {
    beast::error_code ec;
    ws_.text(text);
    ws_.write(asio::buffer(data.data(), data.size()), ec);
    if (ec) return Fail(ec.message());
    return {};
  }

  websocket::stream<tcp::socket> ws_;
};

}  // namespace

Result<json::Value> ServerPeer::ReadJSON() {
  auto text = ReadText();
  if (!text) return Fail(std::move(text.error()));
  return json::Parse(*text);
}

struct ScriptedServer::Impl {
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  Chan<std::shared_ptr<ServerPeer>> accepted;
  std::vector<tcp::socket> stalled;
  std::mutex mu;
  std::condition_variable_any cv;
  std::size_t withheld = 0;         // guarded by mu
  std::size_t withheldAwaited = 0;  // guarded by mu
  std::jthread thread;
};

ScriptedServer::ScriptedServer(bool completeHandshakes) : impl_(std::make_unique<Impl>()) {
  impl_->thread = std::jthread([impl = impl_.get(), completeHandshakes](std::stop_token stop) {
    for (;;) {
      tcp::socket socket(impl->ioc);
      beast::error_code ec;
      impl->acceptor.accept(socket, ec);
      if (ec) return;
      if (!completeHandshakes) {
        impl->stalled.push_back(std::move(socket));
        std::lock_guard lock(impl->mu);
        ++impl->withheld;
        impl->cv.notify_all();
        continue;
      }
      auto peer = std::make_shared<BeastPeer>(std::move(socket));
      if (!peer->Handshake()) continue;
      if (!impl->accepted.Send(stop, std::move(peer))) return;
    }
  });
}

ScriptedServer::~ScriptedServer() {
  // Wakes the blocking accept without touching the acceptor from this thread.
  ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
  impl_->thread.request_stop();
  impl_->thread.join();
}

std::string ScriptedServer::Url() const {
  return "ws://127.0.0.1:" + std::to_string(impl_->acceptor.local_endpoint().port()) + "/";
}

std::shared_ptr<ServerPeer> ScriptedServer::Accept() {
  const Deadline deadline;
  auto peer = impl_->accepted.Recv(deadline.Token());
  if (!peer) ADD_FAILURE() << "no client connected to the scripted server: " << peer.error().Message();
  return peer ? *peer : nullptr;
}

bool ScriptedServer::AwaitWithheldHandshake(std::stop_token token) {
  std::unique_lock lock(impl_->mu);
  if (!impl_->cv.wait(lock, token, [this] { return impl_->withheld > impl_->withheldAwaited; })) return false;
  ++impl_->withheldAwaited;
  return true;
}

Status Respond(ServerPeer& peer, const json::Value& request, bool ok, std::string_view error) {
  json::Value data = json::Value::object();
  data["ok"] = ok;
  if (!error.empty()) data["error"] = std::string(error);
  json::Value response = json::Value::object();
  response["packetType"] = "response";
  response["correlationId"] = request.value("correlationId", std::string());
  response["data"] = std::move(data);
  return peer.SendText(response.dump());
}

}  // namespace quorinth::testing
