/*
 * Tests the signaling client against a scripted WebSocket server by driving both ends of a real
 * connection. Each test dials, accepts the server-side peer, and wraps the client socket in a
 * SignalingClient with callbacks. Calls run on jthreads and hand their Status back through a Chan,
 * while the peer reads the client's JSON requests and answers them with Respond. The fixture
 * counts connectionClosed calls; at teardown it closes the client and checks that the callback ran
 * once and that no captured log line holds kToken. Tests that need their own dial options or a
 * fresh connection per case build the server and client inline.
 */
#include "networking/signaling/signaling_client.h"

#include <gtest/gtest.h>

#include <atomic>

#include "core/context.h"
#include "core/log.h"
#include "scripted_server.h"
#include "support/join.h"

namespace quorinth::signaling {
namespace {

using testing::Respond;
using testing::ScriptedServer;
using testing::ServerPeer;

// Token sent in register-host calls. TearDown checks that no captured log line contains it, and
// RegisterHostAnswers expects it unchanged on the wire but masked as "[redacted]" in the log.
constexpr std::string_view kToken = "eyJhbGciOi.secret-token.sig";

// Whatever a callback touches is shared with it: the reader task may still be
// leaving a callback (an Event's Set, a Chan's Send) when the test moves on.
template <typename T>
std::shared_ptr<T> Shared() {
  return std::make_shared<T>();
}

// A call's result, waited for with a generous limit: on expiry the client is
// closed to release the call, and the wait fails instead of hanging the test.
Result<Status> ResultWithin(Chan<Status>& result, SignalingClient& client) {
  testing::Deadline deadline(testing::kGenerousWait);
  if (auto got = result.Recv(deadline.Token())) return got;
  // Close is expected to end the pending call with kClosed. The second bounded wait separates a
  // slow call from one that nothing can release; in the latter case the test is abandoned.
  client.Close();
  testing::Deadline afterClose(testing::kGenerousWait);
  if (!result.Recv(afterClose.Token())) testing::AbandonTest("a call did not end even after Close");
  // Reached when Close did release the call. The result it produced is discarded so the caller
  // sees the expiry as a failure.
  return Fail("the call never ended");
}

// Held by shared_ptr so the wrapped connectionClosed callback keeps it alive even if the reader
// task calls it late. count lets a test check for exactly one call, and event lets it wait for
// that call.
struct ClosedState {
  std::atomic<int> count = 0;
  Event event;
};

// A client connected to a scripted server, with connectionClosed counted.
class SignalingClientTest : public ::testing::Test {
 protected:
  // Dials with options_, so a test must set options_ before calling Start. If an ASSERT fails
  // here, only Start returns, client_ stays null, and TearDown skips its checks.
  void Start(SignalingCallbacks callbacks = {}) {
    auto ws = DialWebSocket(server_.Url(), options_);
    ASSERT_TRUE(ws.has_value()) << ws.error().Message();
    peer_ = server_.Accept();
    ASSERT_TRUE(peer_);
    // The caller's connectionClosed is wrapped. The count rises before it runs and the event is
    // set after it, so a wait on the event returns only once the caller's callback has finished.
    auto user = std::move(callbacks.connectionClosed);
    callbacks.connectionClosed = [closed = closed_, user] {
      ++closed->count;
      if (user) user();
      closed->event.Set();
    };
    // The dialled socket is moved in; from here the client owns the connection.
    client_ = SignalingClient::NewSignalingClient(*std::move(ws), std::move(callbacks));
  }

  // Close is followed by a bounded wait for connectionClosed, and the count must then be exactly
  // 1. This holds even when the connection already ended on its own during the test.
  void TearDown() override {
    if (!client_) return;
    client_->Close();
    EXPECT_TRUE(closed_->event.Wait(deadline_.Token())) << "connectionClosed was never called";
    EXPECT_EQ(closed_->count.load(), 1);
    // Every captured line is scanned, including those the reader logged for server messages that
    // echoed the token.
    for (const auto& line : capture_.Lines()) EXPECT_EQ(line.find(kToken), std::string::npos) << line;
  }

  void Send(std::string_view text) { ASSERT_TRUE(peer_->SendText(text)); }

  // Every wait of a test ends by this.
  const testing::Deadline deadline_;
  // Declared before server_ and client_, so it is constructed before them and destroyed after
  // them, and it catches every line the client logs.
  log::Capture capture_;
  DialOptions options_;
  ScriptedServer server_;
  std::shared_ptr<ServerPeer> peer_;
  std::shared_ptr<SignalingClient> client_;
  // Copied into the wrapped callback in Start, so the callback and the fixture share one count.
  std::shared_ptr<ClosedState> closed_ = std::make_shared<ClosedState>();
};

// Each case runs a register-host call on its own thread, checks the request as sent, answers it,
// and compares the returned Status. All cases share one connection, so a call's answer must not
// leak into the next case.
TEST_F(SignalingClientTest, RegisterHostAnswers) {
  struct Case {
    std::string name;
    bool ok;
    std::string serverError;
    std::string wantError;  // empty: success
  };
  // In the last case the server refuses with empty text, and the client substitutes its own
  // message naming the request type.
  const std::vector<Case> cases = {
      {"accepted", true, "", ""},
      {"refused with the server's text", false, R"(unexpected "aud" claim value)", R"(unexpected "aud" claim value)"},
      {"refused, token missing", false, "accessToken is required", "accessToken is required"},
      {"refused without a reason", false, "", "register-host: the server refused the call without giving a reason"},
  };
  Start();
  for (const auto& c : cases) {
    // A fresh channel per case, so a late result from one case cannot be read by the next.
    Chan<Status> result;
    // The thread's own token ends its call and hand-over should the test stop early.
    std::jthread caller([&](std::stop_token stop) {
      (void)result.Send(stop, client_->RequestRegisterHost(std::string(kToken), stop));
    });
    auto request = peer_->ReadJSON();
    ASSERT_TRUE(request.has_value()) << c.name;
    EXPECT_EQ((*request)["packetType"], "request");
    EXPECT_EQ((*request)["type"], "register-host");
    // "data" must be present and null, not omitted.
    EXPECT_TRUE(request->contains("data") && (*request)["data"].is_null());
    EXPECT_EQ((*request)["accessToken"], kToken) << "the token goes over the wire in clear";
    ASSERT_TRUE(Respond(*peer_, *request, c.ok, c.serverError));
    auto status = result.Recv(deadline_.Token());
    ASSERT_TRUE(status.has_value()) << "the call never returned";
    if (c.wantError.empty()) {
      EXPECT_TRUE(status->has_value()) << c.name << ": " << status->error().Message();
    } else {
      ASSERT_FALSE(status->has_value()) << c.name;
      EXPECT_EQ(status->error().Message(), c.wantError) << c.name;
    }
  }
  // The logged copy of the request masks the token, while the wire copy checked above carries it
  // in full.
  EXPECT_TRUE(capture_.Contains(R"("accessToken":"[redacted]")"));
}

// confirm-webrtc-connection is sent with no accessToken field at all, not even an empty one.
TEST_F(SignalingClientTest, ConfirmationRequestHasNoToken) {
  Start();
  std::jthread caller([&](std::stop_token stop) { EXPECT_TRUE(client_->SendWebRTCConnectionConfirmation(stop)); });
  auto request = peer_->ReadJSON();
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ((*request)["type"], "confirm-webrtc-connection");
  EXPECT_FALSE(request->contains("accessToken"));
  ASSERT_TRUE(Respond(*peer_, *request, true));
  // A bounded join, so a call that never returns fails the test instead of hanging it.
  testing::JoinWithin(caller, deadline_.Token(), "the call after its answer");
}

// The server echoes the token inside an error message. The callback receives the raw text, while
// TearDown's scan checks that the logged form is masked.
TEST_F(SignalingClientTest, TokenEchoedByTheServerIsMaskedToo) {
  auto notices = Shared<Chan<std::string>>();
  SignalingCallbacks callbacks;
  callbacks.serverMessage = [notices, until = deadline_.Token()](const ServerMessage& m) {
    (void)notices->Send(until, m.Data.Message.value_or(""));
  };
  Start(std::move(callbacks));
  std::jthread caller(
      [&](std::stop_token stop) { EXPECT_TRUE(client_->RequestRegisterHost(std::string(kToken), stop)); });
  auto request = peer_->ReadJSON();
  ASSERT_TRUE(request.has_value());
  // Sent while register-host is waiting, so a server-message arrives between the request and its
  // answer. It must reach serverMessage, and the pending call must still complete with the answer
  // that follows.
  Send(R"({"packetType":"server-message","type":"error","data":{"message":"bad token )" + std::string(kToken) + "\"}}");
  EXPECT_EQ(notices->Recv(deadline_.Token()).value_or(""),
            "bad token " + std::string(kToken));  // the callback sees the real text
  ASSERT_TRUE(Respond(*peer_, *request, true));
  testing::JoinWithin(caller, deadline_.Token(), "the call after its answer");
}

// Three ways the connection can end while a call waits. In each, the call must return kClosed and
// connectionClosed must fire. Each case uses its own server and client, outside the fixture's
// counting.
TEST_F(SignalingClientTest, PendingCallIsReleasedWhenTheConnectionEnds) {
  struct Case {
    std::string name;
    std::function<void(ServerPeer&, SignalingClient&)> end;
  };
  const std::vector<Case> cases = {
      {"server vanishes", [](ServerPeer& peer, SignalingClient&) { peer.DropTcp(); }},
      {"server closes", [](ServerPeer& peer, SignalingClient&) { (void)peer.CloseWith(1001); }},
      {"host closes", [](ServerPeer&, SignalingClient& client) { client.Close(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server;
    auto ws = DialWebSocket(server.Url());
    ASSERT_TRUE(ws.has_value());
    auto peer = server.Accept();
    ASSERT_TRUE(peer);
    auto closed = Shared<Event>();
    SignalingCallbacks callbacks;
    callbacks.connectionClosed = [closed] { closed->Set(); };
    auto client = SignalingClient::NewSignalingClient(*ws, std::move(callbacks));
    Chan<Status> result;
    std::jthread caller([&](std::stop_token stop) { (void)result.Send(stop, client->RequestRegisterHost("t", stop)); });
    ASSERT_TRUE(peer->ReadJSON().has_value());
    // The end runs on its own thread so the test thread stays free to receive the released call's
    // result.
    std::jthread ender([&] { c.end(*peer, *client); });
    auto status = result.Recv(deadline_.Token());
    ASSERT_TRUE(status.has_value()) << "the call was not released";
    ASSERT_FALSE(status->has_value());
    EXPECT_TRUE(status->error().Is(kClosed)) << status->error().Message();
    ASSERT_TRUE(closed->Wait(deadline_.Token())) << "connectionClosed was never called";
    // Nothing reads or writes any more: later sends fail at once.
    EXPECT_FALSE(client->SendJSON(RelayPacketWindowList{"relay", "window-list", std::nullopt}).has_value());
    EXPECT_FALSE(client->RequestRegisterHost("t").has_value());
    // Close after the connection has already ended must still return.
    client->Close();
  }
}

// The server starts a close, or sends invalid UTF-8, and then keeps TCP open without finishing.
// The client's close limit must still end the connection and release the waiting call.
TEST_F(SignalingClientTest, ServerThatNeverEndsTheCloseStillEndsTheConnection) {
  struct Case {
    std::string name;
    std::function<Status(ServerPeer&)> end;
  };
  const std::vector<Case> cases = {
      {"close frame, then silence", [](ServerPeer& peer) { return peer.CloseAndHold(1000); }},
      {"invalid UTF-8, then silence", [](ServerPeer& peer) { return peer.SendInvalidUtf8AndHold(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server;
    DialOptions options;
    // Short, so each case reaches the close limit quickly instead of waiting for the peer.
    options.CloseTimeout = std::chrono::milliseconds(50);
    auto ws = DialWebSocket(server.Url(), options);
    ASSERT_TRUE(ws.has_value());
    auto peer = server.Accept();
    ASSERT_TRUE(peer);
    auto closed = Shared<Event>();
    SignalingCallbacks callbacks;
    callbacks.connectionClosed = [closed] { closed->Set(); };
    auto client = SignalingClient::NewSignalingClient(*ws, std::move(callbacks));
    Chan<Status> result;
    std::jthread caller([&](std::stop_token stop) { (void)result.Send(stop, client->RequestRegisterHost("t", stop)); });
    ASSERT_TRUE(peer->ReadJSON().has_value());
    ASSERT_TRUE(c.end(*peer));
    testing::Deadline deadline(testing::kGenerousWait);
    EXPECT_TRUE(closed->Wait(deadline.Token())) << "the end of the connection was never reported";
    client->Close();  // releases the call should the end never have come
    auto status = result.Recv(deadline_.Token());
    ASSERT_TRUE(status.has_value()) << "the call was not released";
    EXPECT_TRUE(!status->has_value() && status->error().Is(kClosed));
  }
}

// A call ends when its own stop token is cancelled, even though the server never answers. The
// client stays usable for the next call.
TEST_F(SignalingClientTest, CallsEndWhenTheirTokenIsCancelled) {
  struct Case {
    std::string name;
    std::function<Status(SignalingClient&, std::stop_token)> call;
    std::string type;
  };
  const std::vector<Case> cases = {
      {"register-host",
       [](SignalingClient& client, std::stop_token token) { return client.RequestRegisterHost("t", token); },
       "register-host"},
      {"confirm-webrtc-connection",
       [](SignalingClient& client, std::stop_token token) { return client.SendWebRTCConnectionConfirmation(token); },
       "confirm-webrtc-connection"},
  };
  Start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The server never answers: only the token can end the wait.
    std::stop_source stop;
    Chan<Status> result;
    // The call gets stop's token, not the thread's own, so only the request_stop below can end it.
    // The thread's token only governs handing the result over.
    std::jthread caller([&](std::stop_token own) { (void)result.Send(own, c.call(*client_, stop.get_token())); });
    auto request = peer_->ReadJSON();
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ((*request)["type"], c.type);
    stop.request_stop();
    // If cancellation fails to release the call, ResultWithin closes the client, and the test
    // fails instead of hanging.
    auto status = ResultWithin(result, *client_);
    ASSERT_TRUE(status.has_value()) << status.error().Message();
    ASSERT_FALSE(status->has_value());
    EXPECT_TRUE(status->error().Is(kCancelled)) << status->error().Message();

    // A late answer to the abandoned call is dropped, and the next call has its turn.
    ASSERT_TRUE(Respond(*peer_, *request, true));
    std::jthread next(
        [&](std::stop_token own) { (void)result.Send(own, client_->SendWebRTCConnectionConfirmation(own)); });
    auto nextRequest = peer_->ReadJSON();
    ASSERT_TRUE(nextRequest.has_value());
    ASSERT_TRUE(Respond(*peer_, *nextRequest, true));
    auto nextStatus = result.Recv(deadline_.Token());
    ASSERT_TRUE(nextStatus.has_value()) << "the next call never returned";
    EXPECT_TRUE(nextStatus->has_value());
  }
  // One unmatched-answer line per case, so two in all.
  EXPECT_EQ(capture_.Count("matches no waiting call"), cases.size());
}

// A second call queued behind a first call that holds the turn must end through its own token or
// through Close. It must not wait for the first call.
TEST_F(SignalingClientTest, CallWaitingForItsTurnEndsWithItsTokenOrClose) {
  struct Case {
    std::string name;
    std::function<void(SignalingClient&, std::stop_source&)> end;
    const ErrorKind& want;
  };
  const std::vector<Case> cases = {
      {"token cancelled", [](SignalingClient&, std::stop_source& stop) { stop.request_stop(); }, kCancelled},
      {"client closed", [](SignalingClient& client, std::stop_source&) { client.Close(); }, kClosed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server;
    auto ws = DialWebSocket(server.Url());
    ASSERT_TRUE(ws.has_value());
    auto peer = server.Accept();
    ASSERT_TRUE(peer);
    auto closed = Shared<Event>();
    SignalingCallbacks callbacks;
    callbacks.connectionClosed = [closed] { closed->Set(); };
    auto client = SignalingClient::NewSignalingClient(*ws, std::move(callbacks));
    // The first call holds the turn: the server never answers it.
    std::stop_source first;
    Chan<Status> firstResult;
    std::jthread firstCaller(
        [&](std::stop_token own) { (void)firstResult.Send(own, client->RequestRegisterHost("t", first.get_token())); });
    ASSERT_TRUE(peer->ReadJSON().has_value());
    std::stop_source second;
    Chan<Status> secondResult;
    std::jthread secondCaller([&](std::stop_token own) {
      (void)secondResult.Send(own, client->SendWebRTCConnectionConfirmation(second.get_token()));
    });
    c.end(*client, second);
    auto status = ResultWithin(secondResult, *client);
    // The first call is cancelled only after the second's result is taken, so it holds the turn
    // for the whole check.
    first.request_stop();
    EXPECT_TRUE(firstResult.Recv(deadline_.Token())) << "the first call ignored its token";
    client->Close();
    // The reader's last log line stays in this test.
    EXPECT_TRUE(closed->Wait(deadline_.Token())) << "connectionClosed was never called";
    // Status is checked last, so a failing ASSERT, which returns from the test, comes after the
    // first call and the connection have both been ended.
    ASSERT_TRUE(status.has_value()) << status.error().Message();
    ASSERT_FALSE(status->has_value());
    EXPECT_TRUE(status->error().Is(c.want)) << status->error().Message();
  }
}

// One response carries an unknown correlationId and one carries none; both are logged and dropped.
// The server-message sent after them still reaching its callback shows the reader moved on.
TEST_F(SignalingClientTest, UnmatchedResponseDoesNotStallTheReader) {
  auto notices = Shared<Chan<std::string>>();
  SignalingCallbacks callbacks;
  callbacks.serverMessage = [notices, until = deadline_.Token()](const ServerMessage& m) {
    (void)notices->Send(until, m.Type);
  };
  Start(std::move(callbacks));
  Send(R"({"packetType":"response","correlationId":"12345","data":{"ok":true}})");
  Send(R"({"packetType":"response","data":{"ok":true}})");
  Send(R"({"packetType":"server-message","type":"viewer-connected"})");
  EXPECT_EQ(notices->Recv(deadline_.Token()).value_or(""), "viewer-connected");
  // One log line per unmatched response: two.
  EXPECT_EQ(capture_.Count("matches no waiting call"), 2U);
}

// Inbound relay requests are routed to the relayPacket callbacks, and replies are built from their
// return values. Outbound relays are serialized field by field.
TEST_F(SignalingClientTest, AnswersViewerRequestsThroughCallbacks) {
  desktop::WindowInfoExt window;
  window.ExePath = "/usr/bin/xterm";
  window.Title = "xterm";
  window.PID = 10;
  window.HWND = 20;
  auto selected = Shared<Chan<desktop::WindowInfo>>();
  auto offers = Shared<Chan<SessionDescription>>();
  auto candidates = Shared<Chan<ICECandidateInit>>();
  SignalingCallbacks callbacks;
  callbacks.relayPacket.onRequestWindowList = [window] { return WindowList(std::vector{window}); };
  callbacks.relayPacket.onRequestStreamReadiness = [] { return StreamReadiness{true, "", nullptr}; };
  callbacks.relayPacket.onSelectWindow = [selected, until = deadline_.Token()](const desktop::WindowInfo& w) {
    (void)selected->Send(until, w);
  };
  callbacks.relayPacket.onRtcOffer = [offers, until = deadline_.Token()](const SessionDescription& d) {
    (void)offers->Send(until, d);
  };
  callbacks.relayPacket.onIceCandidate = [candidates, until = deadline_.Token()](const ICECandidateInit& c) {
    (void)candidates->Send(until, c);
  };
  Start(std::move(callbacks));

  Send(R"({"packetType":"relay","type":"request-window-list","data":{}})");
  EXPECT_EQ(peer_->ReadText().value_or(""),
            R"({"packetType":"relay","type":"window-list","data":[{"exePath":"/usr/bin/xterm","title":"xterm",)"
            R"("pid":10,"hwnd":20,"elevated":false}]})");
  Send(R"({"packetType":"relay","type":"request-stream-readiness"})");
  EXPECT_EQ(peer_->ReadText().value_or(""),
            R"({"packetType":"relay","type":"stream-readiness","data":{"ready":true}})");
  Send(R"({"packetType":"relay","type":"select-window","data":{"exePath":"/a","title":"b","pid":1,"hwnd":2}})");
  // The select-window fields map in order to WindowInfo: exePath "/a", title "b", pid 1, hwnd 2.
  EXPECT_EQ(selected->Recv(deadline_.Token()).value_or(desktop::WindowInfo{}), (desktop::WindowInfo{"/a", "b", 1, 2}));
  Send(R"({"packetType":"relay","type":"rtc-offer","data":{"type":"offer","sdp":"v=0"}})");
  EXPECT_EQ(offers->Recv(deadline_.Token()).value_or(SessionDescription{}).SDP, "v=0");
  Send(R"({"packetType":"relay","type":"ice-candidate","data":{"candidate":"candidate:x","sdpMid":"0"}})");
  EXPECT_EQ(candidates->Recv(deadline_.Token()).value_or(ICECandidateInit{}).Candidate, "candidate:x");

  // Outbound relays go out as written.
  ASSERT_TRUE(client_->SendRTCAnswer({"answer", "v=1"}));
  EXPECT_EQ(peer_->ReadText().value_or(""),
            R"({"packetType":"relay","type":"rtc-answer","data":{"type":"answer","sdp":"v=1"}})");
  ASSERT_TRUE(client_->SendICECandidate({"1", 1, "udp", 5, "10.0.0.1", 9, "host", "", 0, ""}));
  EXPECT_EQ(peer_->ReadText().value_or(""),
            R"({"packetType":"relay","type":"ice-candidate","data":{"candidate":"candidate:1 1 udp 5 10.0.0.1 9 typ )"
            R"(host","sdpMid":"","sdpMLineIndex":0,"usernameFragment":null}})");
}

// With no callbacks set, relay requests are ignored, and a bare request packet is logged as
// "Unreachable". None of them gets a reply.
TEST_F(SignalingClientTest, RequestsWithoutCallbacksGetNoReply) {
  Start();
  Send(R"({"packetType":"relay","type":"request-window-list","data":{}})");
  Send(R"({"packetType":"relay","type":"request-stream-readiness","data":{}})");
  Send(R"({"packetType":"request"})");
  // Waiting for the log line of the last packet sent ensures all three were handled before the
  // call starts.
  ASSERT_TRUE(capture_.WaitFor("Unreachable", deadline_.Token()));
  // Had a reply been queued, the writer would send it before this request.
  std::jthread caller([&](std::stop_token stop) { (void)client_->SendWebRTCConnectionConfirmation(stop); });
  auto first = peer_->ReadJSON();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ((*first)["type"], "confirm-webrtc-connection");
  ASSERT_TRUE(Respond(*peer_, *first, true));
  testing::JoinWithin(caller, deadline_.Token(), "the call after its answer");
}

// The message limit is set before Start, since Start dials with options_.
TEST_F(SignalingClientTest, HostileMessagesAreDroppedAndTheConnectionStays) {
  options_.MaxMessageSize = 4096;
  auto notices = Shared<Chan<std::string>>();
  SignalingCallbacks callbacks;
  callbacks.serverMessage = [notices, until = deadline_.Token()](const ServerMessage& m) {
    (void)notices->Send(until, m.Type);
  };
  Start(std::move(callbacks));

  ASSERT_TRUE(peer_->SendBinary(R"({"packetType":"server-message","type":"binary"})"));
  Send("garbage {");
  Send(R"({"packetType":"server-mess)");  // truncated
  // 100000 bytes exceeds the 4096 limit, so the socket drops this message with a warning instead
  // of failing the connection.
  Send(std::string(100000, '['));         // huge
  Send(R"({"packetType":"response","correlationId":7})");
  Send(R"({"packetType":"server-message","type":"error","data":"text"})");
  Send(R"({"packetType":"relay","type":"rtc-answer","data":{"type":"answer","sdp":""}})");
  Send(R"({"packetType":"relay","type":"select-window","data":{"pid":-3}})");
  Send(R"({"packetType":"request"})");
  Send(R"({"packetType":"server-message","type":"viewer-connected"})");
  EXPECT_EQ(notices->Recv(deadline_.Token()).value_or(""), "viewer-connected");

  // Ten messages are sent. The binary one and the oversized one never reach packet logging, which
  // leaves 8.
  EXPECT_EQ(capture_.Count("[bridge:recv]"), 8U) << "the binary and the oversized message are not logged as packets";
  EXPECT_FALSE(capture_.Contains("binary"));
  EXPECT_TRUE(capture_.Contains("Warning: dropped a WebSocket message of 100000 bytes"));
  EXPECT_TRUE(capture_.Contains("\n[103 97 114 98 97 103 101 32 123]"));  // "garbage {" as bytes
  EXPECT_TRUE(capture_.Contains("Didn't expect to receive rtc-answer"));
  EXPECT_TRUE(capture_.Contains("{PacketType:server-message Type:error Data:{Message:<nil>}}"));
  // Only the bare request packet produces this line.
  EXPECT_EQ(capture_.Count("Unreachable"), 1U);
  // No end-of-connection line: none of these messages closed the connection.
  EXPECT_FALSE(capture_.Contains("WebSocket closed"));

  // Still answering.
  std::jthread caller([&](std::stop_token stop) { EXPECT_TRUE(client_->SendWebRTCConnectionConfirmation(stop)); });
  auto request = peer_->ReadJSON();
  ASSERT_TRUE(request.has_value());
  ASSERT_TRUE(Respond(*peer_, *request, true));
  testing::JoinWithin(caller, deadline_.Token(), "the call after its answer");
}

// The reader logs exactly one end line per connection, and its text depends on how the server
// ended it. connectionClosed fires once, even when Close is called twice afterwards.
TEST_F(SignalingClientTest, ReaderEndLineFollowsTheCloseCode) {
  struct Case {
    std::string name;
    std::function<void(ServerPeer&)> end;
    std::string wantLine;
  };
  const std::vector<Case> cases = {
      {"normal closure is reported as an error", [](ServerPeer& p) { (void)p.CloseWith(1000); },
       "WebSocket error: websocket: close 1000 (normal)"},
      {"going away", [](ServerPeer& p) { (void)p.CloseWith(1001); }, "WebSocket closed"},
      {"dropped TCP", [](ServerPeer& p) { p.DropTcp(); }, "WebSocket closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::Capture capture;
    ScriptedServer server;
    auto ws = DialWebSocket(server.Url());
    ASSERT_TRUE(ws.has_value());
    auto peer = server.Accept();
    ASSERT_TRUE(peer);
    auto closed = Shared<ClosedState>();
    SignalingCallbacks callbacks;
    callbacks.connectionClosed = [closed] {
      ++closed->count;
      closed->event.Set();
    };
    auto client = SignalingClient::NewSignalingClient(*ws, std::move(callbacks));
    c.end(*peer);
    ASSERT_TRUE(closed->event.Wait(deadline_.Token())) << "connectionClosed was never called";
    // Close twice after the reader has already ended; neither call may fire connectionClosed
    // again.
    client->Close();
    client->Close();
    EXPECT_EQ(closed->count.load(), 1);
    const auto lines = capture.Lines();
    // Only lines that begin with one of the two end prefixes count.
    const auto ends = std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
      return l.starts_with("WebSocket closed") || l.starts_with("WebSocket error");
    });
    EXPECT_EQ(ends, 1);
    EXPECT_TRUE(capture.Contains(c.wantLine));
  }
}

// Close is called twice from a serverMessage callback, which runs on the reader task. Both calls
// must return, and the connection must end as a local close.
TEST_F(SignalingClientTest, CloseFromInsideACallback) {
  auto inCallback = Shared<Event>();
  SignalingCallbacks callbacks;
  callbacks.serverMessage = [this, inCallback](const ServerMessage&) {
    client_->Close();
    client_->Close();
    inCallback->Set();
  };
  Start(std::move(callbacks));
  Send(R"({"packetType":"server-message","type":"webrtc-connection-confirmed"})");
  ASSERT_TRUE(inCallback->Wait(deadline_.Token())) << "the callback never returned from Close";
  ASSERT_TRUE(closed_->event.Wait(deadline_.Token())) << "connectionClosed was never called";
  // A local close is logged as closed, not as an error.
  EXPECT_TRUE(capture_.Contains("WebSocket closed"));
  EXPECT_FALSE(capture_.Contains("WebSocket error"));
  // After Close: relays are quietly skipped, other sends fail without blocking.
  EXPECT_TRUE(client_->SendRTCAnswer({"answer", "v=0"}));
  EXPECT_TRUE(client_->SendICECandidate({}));
  EXPECT_FALSE(client_->SendJSON(RelayPacketWindowList{"relay", "window-list", std::nullopt}).has_value());
  EXPECT_FALSE(client_->SendWebRTCConnectionConfirmation().has_value());
  // No line mentions rtc-answer, so the skipped relay was neither sent nor logged.
  EXPECT_EQ(capture_.Count("rtc-answer"), 0U);
}

}  // namespace
}  // namespace quorinth::signaling
