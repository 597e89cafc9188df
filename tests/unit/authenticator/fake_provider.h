#pragma once

// An OpenID Connect provider in the test process, on 127.0.0.1: discovery, a
// JWKS, a token endpoint answering queued replies and a user-info endpoint.
// It records every request so tests can check what the client sent.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "authenticator/authenticator.h"
#include "core/json.h"

namespace quorinth::authenticator::testing {

struct HttpRequest {
  std::string method;
  std::string target;                          // path and query
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  [[nodiscard]] std::string Path() const { return target.substr(0, target.find('?')); }
};

struct HttpReply {
  int status = 200;
  std::string reason = "OK";
  std::string body;
  std::string contentType = "application/json";
};

HttpReply JsonReply(const json::Value& body, int status = 200, std::string reason = "OK");

// One request per connection, answered in the order they come; the handler
// runs on the server's thread.
class LoopbackHttpServer {
 public:
  using Handler = std::function<HttpReply(const HttpRequest&)>;
  explicit LoopbackHttpServer(Handler handler);
  ~LoopbackHttpServer();
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  [[nodiscard]] std::string Origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  bool WaitReadable(int fd) const;
  void Serve();
  void Answer(int conn);

  Handler handler_;
  int listener_ = -1;
  int stopPipe_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::jthread thread_;  // last: joins before the rest goes
};

class FakeProvider {
 public:
  static constexpr const char* kClientID = "test-client";
  static constexpr const char* kAudience = "https://site.test";

  FakeProvider();

  [[nodiscard]] std::string Origin() const { return server_.Origin(); }
  [[nodiscard]] std::string Issuer() const { return Origin() + "/"; }
  [[nodiscard]] Settings ClientSettings() const { return {Issuer(), kClientID, kAudience}; }

  // Changes the discovery document before it is served.
  void EditDiscovery(const std::function<void(json::Value&)>& edit);
  // Answers every request for `path` with `reply` instead.
  void Override(const std::string& path, HttpReply reply);
  void SetKeys(std::string jwks);
  // Token endpoint replies, one per request; an empty queue answers 500.
  void QueueTokenReply(HttpReply reply);
  void SetUserInfoReply(HttpReply reply);

  [[nodiscard]] std::vector<HttpRequest> RequestsTo(const std::string& path) const;

 private:
  HttpReply Handle(const HttpRequest& request);

  mutable std::mutex mu_;
  json::Value discovery_;
  std::map<std::string, HttpReply> overrides_;
  std::string jwks_ = R"({"keys":[]})";
  std::deque<HttpReply> tokenReplies_;
  HttpReply userInfo_;
  std::vector<HttpRequest> requests_;
  LoopbackHttpServer server_;  // last: stops serving before the state above goes
};

// "a=1&b=%2F" as name/value pairs, decoded.
std::vector<std::pair<std::string, std::string>> ParseForm(std::string_view text);
std::string FormValue(std::string_view text, std::string_view name);

}  // namespace quorinth::authenticator::testing
