/*
 * Runs a minimal HTTP/1.1 server on a loopback port and, on top of it, a fake OpenID Connect
 * provider whose replies tests can script. The server's constructor binds a kernel-chosen port and
 * starts one thread. That thread accepts a connection, reads one request, hands it to the handler
 * and closes the connection before accepting the next. The destructor wakes the thread through a
 * pipe. The provider's handler runs on the server thread and records each request, then picks a
 * reply from overrides, discovery, keys, user info or the token queue, all under one mutex that
 * the test-thread setters also take.
 */
#include "fake_provider.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace quorinth::authenticator::testing {
namespace {

// Cap on buffered request bytes: readMore stops once the buffer is past it, so headers or a body
// that never end cannot grow the buffer without bound. The check runs before each read, so the
// buffer can pass the cap by at most one 4096-byte read.
constexpr std::size_t kMaxRequestBytes = 1 << 20;

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Strips spaces and tabs from both ends and a trailing carriage return as well, so header values
// lose the padding after the colon.
std::string Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return std::string(text);
}

// Loops until everything is sent; if send fails or returns zero, the rest is silently dropped.
// MSG_NOSIGNAL keeps a peer that closed early from raising SIGPIPE in the test process.
void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Returns -1 for anything that is not a hex digit, so Unescape can refuse a malformed escape.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes form encoding: '+' becomes a space, and a percent escape is decoded only when both
// following characters are hex digits; otherwise the '%' is copied literally.
std::string Unescape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && HexDigit(text[i + 1]) >= 0 && HexDigit(text[i + 2]) >= 0) {
      // The high digit comes first, so %2F gives 2*16+15 = 47, a '/', and i skips past both
      // digits.
      out += static_cast<char>(HexDigit(text[i + 1]) * 16 + HexDigit(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

// The body is serialized with dump and always labelled application/json, whatever the status.
HttpReply JsonReply(const json::Value& body, int status, std::string reason) {
  return HttpReply{status, std::move(reason), body.dump(), "application/json"};
}

// The port is left at zero so the kernel picks a free one, which getsockname reads back. A failure
// in socket, bind, listen or pipe2 throws before any thread starts.
LoopbackHttpServer::LoopbackHttpServer(Handler handler) : handler_(std::move(handler)) {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listener_, 16) != 0 || pipe2(stopPipe_, O_CLOEXEC) != 0) {
    throw std::runtime_error("could not start the loopback HTTP server");
  }
  socklen_t len = sizeof addr;
  getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // The thread starts last, once the listener, the pipe and port_ are set, because Serve uses them
  // at once.
  thread_ = std::jthread([this] { Serve(); });
}

// The pipe byte is never read, so it keeps every later WaitReadable reporting a stop, and Serve
// leaves its loop. The descriptors close only after join, so the thread never polls a closed one.
LoopbackHttpServer::~LoopbackHttpServer() {
  (void)!write(stopPipe_[1], "x", 1);
  thread_.join();
  close(listener_);
  close(stopPipe_[0]);
  close(stopPipe_[1]);
}

// Blocks until fd or the stop pipe is readable. It returns true only when the stop pipe is not
// readable, so a stop wins even when fd is readable too.
bool LoopbackHttpServer::WaitReadable(int fd) const {
  pollfd fds[2] = {{fd, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
  while (poll(fds, 2, -1) < 0) {
  }
  return (fds[1].revents & POLLIN) == 0;
}

// Connections are handled strictly one at a time: the next accept waits until Answer has replied
// and the connection is closed. A failed accept is skipped.
void LoopbackHttpServer::Serve() {
  while (WaitReadable(listener_)) {
    const int conn = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    Answer(conn);
    close(conn);
  }
}

// Reads until the blank line that ends the headers, parses them, then reads exactly Content-Length
// more bytes as the body. A read failure, end of stream, stop signal or oversize buffer returns
// without writing any reply.
void LoopbackHttpServer::Answer(int conn) {
  std::string data;
  char buf[4096];
  auto readMore = [&] {
    if (data.size() > kMaxRequestBytes || !WaitReadable(conn)) return false;
    const ssize_t n = read(conn, buf, sizeof buf);
    if (n <= 0) return false;
    data.append(buf, static_cast<std::size_t>(n));
    return true;
  };
  std::size_t headerEnd;
  while ((headerEnd = data.find("\r\n\r\n")) == std::string::npos) {
    if (!readMore()) return;
  }

  HttpRequest request;
  std::string_view head(data.data(), headerEnd);
  const auto lineEnd = head.find("\r\n");
  const std::string_view requestLine = head.substr(0, lineEnd);
  // The request line is split on its first two spaces: "POST /token HTTP/1.1" gives method "POST"
  // and target "/token".
  const auto sp1 = requestLine.find(' ');
  const auto sp2 = requestLine.find(' ', sp1 + 1);
  request.method = std::string(requestLine.substr(0, sp1));
  request.target = std::string(requestLine.substr(sp1 + 1, sp2 - sp1 - 1));
  for (std::string_view rest = lineEnd == std::string_view::npos ? "" : head.substr(lineEnd + 2); !rest.empty();) {
    const auto end = rest.find("\r\n");
    const std::string_view line = rest.substr(0, end);
    // Lines without a colon are ignored. Names are lowercased so lookups such as content-length
    // match any case, and a repeated header keeps its last value.
    if (const auto colon = line.find(':'); colon != std::string_view::npos) {
      request.headers[Lower(std::string(line.substr(0, colon)))] = Trim(line.substr(colon + 1));
    }
    rest = end == std::string_view::npos ? "" : rest.substr(end + 2);
  }

  std::size_t length = 0;
  if (auto it = request.headers.find("content-length"); it != request.headers.end()) length = std::stoul(it->second);
  // A client that sent Expect: 100-continue may hold the body until it sees this interim reply, so
  // the reply goes out before the body is read.
  if (auto it = request.headers.find("expect"); it != request.headers.end() && Lower(it->second) == "100-continue") {
    WriteAll(conn, "HTTP/1.1 100 Continue\r\n\r\n");
  }
  while (data.size() < headerEnd + 4 + length) {
    if (!readMore()) return;
  }
  // The body starts after the four bytes of the blank line; any bytes beyond Content-Length are
  // ignored.
  request.body = data.substr(headerEnd + 4, length);

  // The handler runs on the server thread. Every reply closes the connection, which matches the
  // one-request-per-connection loop.
  const HttpReply reply = handler_(request);
  WriteAll(conn, "HTTP/1.1 " + std::to_string(reply.status) + " " + reply.reason + "\r\nContent-Type: " +
                     reply.contentType + "\r\nContent-Length: " + std::to_string(reply.body.size()) +
                     "\r\nConnection: close\r\n\r\n" + reply.body);
}

// The server is declared last, so it is constructed after the other members. Its thread may
// already call Handle, and the lock makes such a call wait until discovery_ is filled in.
FakeProvider::FakeProvider() : server_([this](const HttpRequest& r) { return Handle(r); }) {
  std::lock_guard lock(mu_);
  const std::string origin = Origin();
  // Endpoints are built from the live origin, so they carry the port chosen at bind. The issuer
  // has a trailing slash, as Issuer() does.
  discovery_ = json::Value{
      {"issuer", origin + "/"},
      {"authorization_endpoint", origin + "/authorize"},
      {"token_endpoint", origin + "/token"},
      {"device_authorization_endpoint", origin + "/device"},
      {"userinfo_endpoint", origin + "/userinfo"},
      {"jwks_uri", origin + "/jwks"},
      {"response_types_supported", {"code"}},
      {"subject_types_supported", {"public"}},
  };
}

void FakeProvider::EditDiscovery(const std::function<void(json::Value&)>& edit) {
  std::lock_guard lock(mu_);
  edit(discovery_);
}

// Overrides are keyed by the path without its query and are checked before every built-in route.
// Nothing here removes one, so it answers each later request; another Override for the same path
// replaces it.
void FakeProvider::Override(const std::string& path, HttpReply reply) {
  std::lock_guard lock(mu_);
  overrides_[path] = std::move(reply);
}

void FakeProvider::SetKeys(std::string jwks) {
  std::lock_guard lock(mu_);
  jwks_ = std::move(jwks);
}

void FakeProvider::QueueTokenReply(HttpReply reply) {
  std::lock_guard lock(mu_);
  tokenReplies_.push_back(std::move(reply));
}

void FakeProvider::SetUserInfoReply(HttpReply reply) {
  std::lock_guard lock(mu_);
  userInfo_ = std::move(reply);
}

// Matches on the path without the query and returns copies taken under the lock, in arrival order.
std::vector<HttpRequest> FakeProvider::RequestsTo(const std::string& path) const {
  std::lock_guard lock(mu_);
  std::vector<HttpRequest> out;
  for (const auto& r : requests_) {
    if (r.Path() == path) out.push_back(r);
  }
  return out;
}

// Every request is recorded before routing, including those answered 404 or 500, so RequestsTo
// counts attempts. The route order is override, discovery, keys, user info, then queued token
// replies for POST only; anything else gets a JSON 404.
HttpReply FakeProvider::Handle(const HttpRequest& request) {
  std::lock_guard lock(mu_);
  requests_.push_back(request);
  const std::string path = request.Path();
  if (auto it = overrides_.find(path); it != overrides_.end()) return it->second;
  if (path == "/.well-known/openid-configuration") return JsonReply(discovery_);
  if (path == "/jwks") return HttpReply{200, "OK", jwks_, "application/json"};
  if (path == "/userinfo") return userInfo_;
  if (path == "/token" && request.method == "POST") {
    // An empty queue answers 500 at once instead of waiting, and each POST consumes exactly one
    // queued reply.
    if (tokenReplies_.empty()) return HttpReply{500, "Internal Server Error", "no reply queued", "text/plain"};
    HttpReply reply = std::move(tokenReplies_.front());
    tokenReplies_.pop_front();
    return reply;
  }
  return HttpReply{404, "Not Found", R"({"error":"not_found"})", "application/json"};
}

// Splits on '&', then on the first '='. A pair without '=' gets an empty value, and "a=1&&b=2"
// yields an entry with an empty name between the two; duplicate names are kept in order.
std::vector<std::pair<std::string, std::string>> ParseForm(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!text.empty()) {
    const auto amp = text.find('&');
    const std::string_view pair = text.substr(0, amp);
    const auto eq = pair.find('=');
    out.emplace_back(Unescape(pair.substr(0, eq)), eq == std::string_view::npos ? "" : Unescape(pair.substr(eq + 1)));
    text = amp == std::string_view::npos ? "" : text.substr(amp + 1);
  }
  return out;
}

// Returns the first value for name, or an empty string when it is absent, so a missing field and
// an empty one look the same.
std::string FormValue(std::string_view text, std::string_view name) {
  for (auto& [k, v] : ParseForm(text)) {
    if (k == name) return v;
  }
  return {};
}

}  // namespace quorinth::authenticator::testing
