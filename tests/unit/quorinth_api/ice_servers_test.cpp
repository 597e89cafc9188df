/*
 * Tests GenerateIceServers against a one-shot loopback HTTP server: each test starts a
 * CannedServer, points the call at its Origin, and checks either the decoded servers or the
 * error's message prefix and kind. CannedServer serves on its own jthread, keeps the request bytes
 * up to the blank line after the headers, and sets served_ so that Request can return them.
 * Writing to a stop pipe in the destructor wakes any poll in that thread, so it can always be
 * joined. The cases cover status codes, JSON decoding, the request's shape, timeout, cancellation,
 * an unreachable port and plain http to a non-loopback host.
 */
#include "quorinth_api/ice_servers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "core/context.h"
#include "support/deadline.h"

namespace quorinth::quorinth_api {
namespace {

// A one-shot HTTP server on loopback: answers the first request with a canned
// response, or holds the connection open without answering until stopped.
class CannedServer {
 public:
  // sin_port is left zero, so bind takes a free port from the kernel and getsockname reads it back
  // into port_. The thread starts last because Serve uses both the listener and the stop pipe.
  explicit CannedServer(std::string response, bool answer = true) : response_(std::move(response)), answer_(answer) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(listener_, 4), 0);
    socklen_t len = sizeof addr;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    EXPECT_EQ(pipe2(stopPipe_, O_CLOEXEC), 0);
    thread_ = std::jthread([this] { Serve(); });
  }
  // The byte written to the stop pipe wakes every WaitReadable, including the open-ended hold when
  // answer_ is false, so the join cannot block. The descriptors are closed only after the join, so
  // the thread never polls a closed one.
  ~CannedServer() {
    (void)!write(stopPipe_[1], "x", 1);
    thread_.join();
    close(listener_);
    close(stopPipe_[0]);
    close(stopPipe_[1]);
  }

  std::string Origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Blocks until Serve has set served_ or the Deadline runs out. request_ is read only after
  // Serve's last append, which comes before the Set.
  std::string Request() const {
    const testing::Deadline deadline;
    if (!served_.Wait(deadline.Token())) {
      ADD_FAILURE() << "the server never received a whole request";
      return {};
    }
    return request_;
  }

 private:
  // Waits for `fd` or the stop pipe; false when stopped.
  bool WaitReadable(int fd) const {
    // A failed poll, such as one interrupted by a signal, is simply retried. A stop wins even when
    // fd is also readable. With fd -1, poll ignores that entry, so only the stop pipe can end the
    // wait.
    pollfd fds[2] = {{fd, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    while (poll(fds, 2, -1) < 0) {
    }
    return (fds[1].revents & POLLIN) == 0;
  }

  void Serve() {
    if (!WaitReadable(listener_)) return;
    const int conn = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) return;
    char buf[4096];
    // Reading stops once the headers' terminator has arrived, or on EOF, error or stop. served_ is
    // set in every case, so Request never waits on a connection that ended early.
    while (request_.find("\r\n\r\n") == std::string::npos && WaitReadable(conn)) {
      const ssize_t n = read(conn, buf, sizeof buf);
      if (n <= 0) break;
      request_.append(buf, static_cast<std::size_t>(n));
    }
    served_.Set();
    if (answer_) {
      (void)!write(conn, response_.data(), response_.size());
    } else {
      // The client gets no response until the destructor writes the stop pipe, which gives the
      // timeout and cancel tests a server that stays silent.
      WaitReadable(-1);  // hold the connection until the test ends
    }
    close(conn);
  }

  std::string response_;
  bool answer_;
  int listener_ = -1;
  int stopPipe_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::string request_;
  Event served_;
  std::jthread thread_;
};

// Content-Length comes from the body's real size: for "[]" the header reads "Content-Length: 2".
std::string Http(const std::string& status, const std::string& body) {
  return "HTTP/1.1 " + status + "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

const char* kTwoServers =
    R"([{"urls":["stun:stun.example.org:3478"]},)"
    R"({"urls":["turn:turn.example.org:3478?transport=udp"],"username":"u","credential":"p","credentialType":"password","extra":1}])";

TEST(GenerateIceServersTest, Responses) {
  // The stun entry in kTwoServers carries no username or credential, so it is expected to decode
  // to empty ones with the Password type. The unknown "extra" field is ignored.
  const std::vector<ICEServer> two = {
      ICEServer{{"stun:stun.example.org:3478"}, "", {}, CredentialType::Password},
      ICEServer{{"turn:turn.example.org:3478?transport=udp"}, "u", std::string("p"), CredentialType::Password},
  };
  struct Case {
    const char* name;
    std::string response;
    std::vector<ICEServer> want;
    const char* error;  // prefix; nullptr for success
  };
  // Errors are matched as prefixes, so "failed to decode response: " alone accepts any decoder
  // detail. The 204 and 401 cases fail even with a valid body, so among these cases only 200 and
  // 201 succeed.
  const std::vector<Case> cases = {
      {"200 with two servers", Http("200 OK", kTwoServers), two, nullptr},
      {"201 like 200", Http("201 Created", kTwoServers), two, nullptr},
      {"empty list", Http("200 OK", "[]"), {}, nullptr},
      {"null list", Http("200 OK", "null"), {}, nullptr},
      {"only the first value counts", Http("200 OK", "[] trailing"), {}, nullptr},
      {"204 with a valid body",
       "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n",
       {},
       "API error: 204 No Content (status 204)"},
      {"401 with a valid body", Http("401 Unauthorized", kTwoServers), {}, "API error: 401 Unauthorized (status 401)"},
      {"500", Http("500 Internal Server Error", "oops"), {}, "API error: 500 Internal Server Error (status 500)"},
      {"urls as one string", Http("200 OK", R"([{"urls":"stun:a"}])"), {}, "failed to decode response: "},
      {"oauth with a string credential",
       Http("200 OK", R"([{"urls":["turn:a"],"credential":"p","credentialType":"oauth"}])"),
       {},
       "failed to decode response: "},
      {"unknown credential type",
       Http("200 OK", R"([{"urls":["turn:a"],"credentialType":"token"}])"),
       {},
       "failed to decode response: unknown credentialType: token"},
      {"username not a string",
       Http("200 OK", R"([{"urls":["turn:a"],"username":5}])"),
       {},
       "failed to decode response: "},
      {"not JSON", Http("200 OK", "<html>"), {}, "failed to decode response: invalid JSON"},
      {"object instead of list", Http("200 OK", "{}"), {}, "failed to decode response: "},
  };
  // Each case gets a fresh server, because one answers only a single request.
  for (const auto& c : cases) {
    CannedServer server(c.response);
    auto got = GenerateIceServers({}, "tok", {server.Origin(), std::chrono::seconds(10)});
    if (c.error == nullptr) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_TRUE(got.error().Message().starts_with(c.error)) << c.name << ": " << got.error().Message();
    }
  }
}

TEST(GenerateIceServersTest, OAuthCredential) {
  CannedServer server(Http(
      "200 OK",
      R"([{"urls":["turn:a"],"username":"u","credential":{"MACKey":"m","AccessToken":"t"},"credentialType":"oauth"}])"));
  auto got = GenerateIceServers({}, "tok", {server.Origin(), std::chrono::seconds(10)});
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 1U);
  EXPECT_EQ((*got)[0].CredentialType, CredentialType::OAuth);
  EXPECT_EQ(std::get<OAuthCredential>((*got)[0].Credential), (OAuthCredential{"m", "t"}));
}

TEST(GenerateIceServersTest, RequestShape) {
  CannedServer server(Http("200 OK", "[]"));
  ASSERT_TRUE(GenerateIceServers({}, "", {server.Origin(), std::chrono::seconds(10)}));
  const std::string request = server.Request();
  EXPECT_TRUE(request.starts_with("POST /api/generate-ice-servers HTTP/1.1\r\n")) << request;
  // An empty token still sends the Authorization header, with an empty value after "Bearer ".
  EXPECT_NE(request.find("\r\nAuthorization: Bearer \r\n"), std::string::npos) << request;
  EXPECT_NE(request.find("\r\nContent-Type: application/json\r\n"), std::string::npos) << request;
  EXPECT_NE(request.find("\r\nContent-Length: 0\r\n"), std::string::npos) << request;
}

TEST(GenerateIceServersTest, SilentServerTimesOut) {
  CannedServer server("", /*answer=*/false);
  // The server holds the connection without answering, so only the 300 ms limit can end the call,
  // and the error must be a timeout.
  auto got = GenerateIceServers({}, "tok", {server.Origin(), std::chrono::milliseconds(300)});
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Message().starts_with("request failed: ")) << got.error().Message();
  EXPECT_TRUE(got.error().Is(kTimeout));
}

TEST(GenerateIceServersTest, CancelEndsTheWait) {
  CannedServer server("", /*answer=*/false);
  Context ctx;
  // The canceller waits in Request until the whole request has arrived, so the cancel lands while
  // GenerateIceServers waits for the answer. With a one-hour timeout, only cancellation can end
  // that wait.
  std::jthread canceller([&] {
    server.Request();  // the request has arrived and is waiting for an answer
    ctx.Cancel();
  });
  auto got = GenerateIceServers(ctx.Token(), "tok", {server.Origin(), std::chrono::hours(1)});
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(kCancelled)) << got.error().Message();
}

TEST(GenerateIceServersTest, UnreachableServer) {
  // Bind a port and close it again so nothing listens there.
  std::string origin;
  { origin = CannedServer(Http("200 OK", "[]")).Origin(); }
  auto got = GenerateIceServers({}, "tok", {origin, std::chrono::seconds(10)});
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Message().starts_with("request failed: ")) << got.error().Message();
}

}  // namespace
}  // namespace quorinth::quorinth_api

namespace quorinth::quorinth_api {
namespace {

// No server is started, because the call must refuse the origin while creating the request, before
// any connection is tried.
TEST(GenerateIceServersTest, PlainHttpOnlyToLoopback) {
  auto got = GenerateIceServers({}, "tok", {"http://api.example.org", std::chrono::seconds(1)});
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Message().starts_with("failed to create request: refusing http://")) << got.error().Message();
}

}  // namespace
}  // namespace quorinth::quorinth_api
