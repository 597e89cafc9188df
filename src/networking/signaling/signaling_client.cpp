/*
 * Runs the host's side of a signaling connection over a WebSocket with two threads. A writer moves
 * queued texts from send_ onto the socket in order. A reader decodes each text message through
 * DispatchMessage, using a Receiver that points back at the client. RPC calls run one at a time
 * through calling_ and callTurn_: each registers a reply channel under its correlation id in
 * pending_, sends, and waits until the reader delivers the response, its stop token fires or the
 * connection ends. stateMu_ guards the callbacks, pending_, the flags and the secrets masked in
 * logs.
 */
#include "networking/signaling/signaling_client.h"

#include <fmt/format.h>

#include <utility>

#include "core/log.h"
#include "networking/signaling/dispatch.h"

namespace quorinth::signaling {
namespace {

// Replaces a sent access token in logged packets and every recorded secret found in logged text.
constexpr std::string_view kTokenMask = "[redacted]";

}  // namespace

// The client as the receiver of what its reader decodes.
class SignalingClient::Receiver final : public MessageReceiver {
 public:
  explicit Receiver(SignalingClient& client) : client_(client) {}

  [[nodiscard]] std::string Redact(std::string text) const override { return client_.redact(std::move(text)); }

  // The channel is looked up under the lock but sent to outside it, so a caller's cleanup, which
  // takes the lock, is never blocked by a delivery. Returns false when no call is registered under
  // the id or its channel is already closed.
  bool DeliverResponse(RPCResponse response) override {
    std::shared_ptr<Chan<RPCResponse>> reply;
    {
      std::lock_guard lock(client_.stateMu_);
      if (auto it = client_.pending_.find(response.CorrelationID); it != client_.pending_.end()) reply = it->second;
    }
    // A reply channel closes as soon as its caller stops waiting, so this
    // hand-over cannot stall the reader.
    return reply && reply->Send({}, std::move(response)).has_value();
  }

  [[nodiscard]] SignalingCallbacks Callbacks() const override { return client_.callbacksSnapshot(); }

  // The send status is dropped; on a closed client the packet is simply lost.
  void Reply(const json::Value& packet) override { (void)client_.sendValue(packet); }

 private:
  SignalingClient& client_;
};

// Each thread holds its own shared_ptr, so the client outlives the caller's reference until both
// loops have ended.
std::shared_ptr<SignalingClient> SignalingClient::NewSignalingClient(std::shared_ptr<WebSocket> ws,
                                                                     SignalingCallbacks callbacks) {
  std::shared_ptr<SignalingClient> client(new SignalingClient(std::move(ws), std::move(callbacks)));
  // Each task keeps the client alive until it ends; the destructor copes with
  // running on one of them.
  client->writer_ = std::jthread([self = client] { self->writerLoop(); });
  client->reader_ = std::jthread([self = client] { self->readerLoop(); });
  return client;
}

SignalingClient::SignalingClient(std::shared_ptr<WebSocket> ws, SignalingCallbacks callbacks)
    : ws_(std::move(ws)), callbacks_(std::move(callbacks)) {}

// Close ends the client's work; any thread other than the current one is then joined by jthread's
// own destructor when the members are destroyed.
SignalingClient::~SignalingClient() {
  Close();
  for (std::jthread* task : {&writer_, &reader_}) {
    // The last reference may be dropped by a task itself; it cannot join itself.
    if (task->joinable() && task->get_id() == std::this_thread::get_id()) task->detach();
  }
}

// Each registration replaces the previous callback under stateMu_; the reader sees it from the
// next message, since it dispatches from a snapshot.
void SignalingClient::RegisterRequestStreamReadinessCallback(std::function<StreamReadiness()> callback) {
  std::lock_guard lock(stateMu_);
  callbacks_.relayPacket.onRequestStreamReadiness = std::move(callback);
}
void SignalingClient::RegisterRequestWindowListCallback(std::function<WindowList()> callback) {
  std::lock_guard lock(stateMu_);
  callbacks_.relayPacket.onRequestWindowList = std::move(callback);
}
void SignalingClient::RegisterSelectWindowCallback(std::function<void(const desktop::WindowInfo&)> callback) {
  std::lock_guard lock(stateMu_);
  callbacks_.relayPacket.onSelectWindow = std::move(callback);
}
void SignalingClient::RegisterRTCOfferCallback(std::function<void(const SessionDescription&)> callback) {
  std::lock_guard lock(stateMu_);
  callbacks_.relayPacket.onRtcOffer = std::move(callback);
}
void SignalingClient::RegisterICECandidateCallback(std::function<void(const ICECandidateInit&)> callback) {
  std::lock_guard lock(stateMu_);
  callbacks_.relayPacket.onIceCandidate = std::move(callback);
}
void SignalingClient::RegisterServerMessageCallback(std::function<void(const ServerMessage&)> callback) {
  std::lock_guard lock(stateMu_);
  callbacks_.serverMessage = std::move(callback);
}
void SignalingClient::RegisterConnectionClosedCallback(std::function<void()> callback) {
  std::lock_guard lock(stateMu_);
  callbacks_.connectionClosed = std::move(callback);
}

// A copy, so callbacks run without stateMu_ held and may register callbacks or send from inside.
SignalingCallbacks SignalingClient::callbacksSnapshot() const {
  std::lock_guard lock(stateMu_);
  return callbacks_;
}

bool SignalingClient::isClosed() const {
  std::lock_guard lock(stateMu_);
  return closed_;
}

// Takes stateMu_, so it must not be called with that lock held. The search resumes after the
// inserted mask, so the mask itself is never rescanned: secret "abc" in "xabcxabc" gives
// "x[redacted]x[redacted]".
std::string SignalingClient::redact(std::string text) const {
  std::lock_guard lock(stateMu_);
  for (const std::string& secret : secrets_) {
    for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + kTokenMask.size())) {
      text.replace(at, secret.size(), kTokenMask);
    }
  }
  return text;
}

// Serialises once for the wire. When the packet carries a non-empty string accessToken, only the
// logged copy has it masked, and redact then masks any recorded secret elsewhere in the text. A
// closed queue gives kClosed and a fired stop token gives kCancelled.
Status SignalingClient::sendValue(const json::Value& packet, std::stop_token token) {
  std::string text = json::Dump(packet);
  std::string logged;
  if (const json::Value* accessToken = packet.is_object() ? json::FindKey(packet, "accessToken") : nullptr;
      accessToken != nullptr && accessToken->is_string() && !accessToken->get_ref<const std::string&>().empty()) {
    json::Value masked = packet;
    masked["accessToken"] = kTokenMask;
    logged = json::Dump(masked);
  } else {
    logged = text;
  }
  log::Printf("[bridge:send] {}", redact(std::move(logged)));
  if (auto st = send_.Send(std::move(token), std::move(text)); !st) {
    if (st.error().Is(kCancelled)) return Fail(kCancelled, "send cancelled");
    return Fail(kClosed, "signaling client closed");
  }
  return {};
}

// call records the token among the secrets before sending, so every later log line masks it.
Status SignalingClient::RequestRegisterHost(const std::string& accessToken, std::stop_token token) {
  RPCRequest request = CreateRPCRequest(kRPCRegisterHost);
  request.AccessToken = accessToken;
  return call(std::move(request), std::move(token));
}

Status SignalingClient::SendWebRTCConnectionConfirmation(std::stop_token token) {
  return call(CreateRPCRequest(kRPCConfirmWebRTCConnection), std::move(token));
}

// Only one call is in flight at a time. Waiting for the turn also ends when the client closes or
// the reader ends, which is reported as kClosed.
Status SignalingClient::call(RPCRequest request, std::stop_token token) {
  auto reply = std::make_shared<Chan<RPCResponse>>();
  const std::string id = request.CorrelationID;
  {
    std::unique_lock lock(stateMu_);
    // The wait returns false only when the stop token fired before the predicate held.
    if (!callTurn_.wait(lock, token, [this] { return !calling_ || closed_ || readerDone_; })) {
      return Fail(kCancelled, fmt::format("{}: cancelled", request.Type));
    }
    if (closed_ || readerDone_) return Fail(kClosed, fmt::format("{}: signaling connection closed", request.Type));
    calling_ = true;
    // Registered before sending, so a response that arrives before Recv starts still finds its
    // channel.
    pending_[id] = reply;
    if (!request.AccessToken.empty()) secrets_.insert(request.AccessToken);
  }
  // Removes the entry only while it is still this call's channel, since Close or endReading may
  // already have taken the map. It then hands the turn to the next caller.
  auto forget = [&] {
    {
      std::lock_guard lock(stateMu_);
      if (auto it = pending_.find(id); it != pending_.end() && it->second == reply) pending_.erase(it);
      calling_ = false;
      callTurn_.notify_all();
    }
    reply->Close();  // a late duplicate answer must not wait for us
  };
  if (auto st = sendValue(json::ToValue(request), token); !st) {
    forget();
    return st;
  }
  auto response = reply->Recv(token);
  forget();
  if (!response) {
    if (response.error().Is(kCancelled)) {
      return Fail(kCancelled, fmt::format("{}: cancelled before the server answered", request.Type));
    }
    return Fail(kClosed, fmt::format("{}: signaling connection closed before the server answered", request.Type));
  }
  // An ok response succeeds whatever its data; a refusal uses the server's error text when it is
  // non-empty.
  if (response->Data.Ok) return {};
  if (response->Data.Error && !response->Data.Error->empty()) return Fail(*response->Data.Error);
  return Fail(fmt::format("{}: the server refused the call without giving a reason", request.Type));
}

Status SignalingClient::SendRTCAnswer(const SessionDescription& answer) {
  // Not a call, so it waits for no turn: this runs on the reader task, which
  // must never wait behind a call that only the reader can answer.
  if (isClosed()) return {};
  RelayPacketRTCAnswer packet;
  packet.PacketType = std::string(kPacketRelay);
  packet.Type = std::string(kRelayRTCAnswer);
  packet.Data = answer;
  return SendJSON(packet);
}

// Returns success without sending once the client is closed; the candidate goes out in the form
// OutboundCandidateInit builds.
Status SignalingClient::SendICECandidate(const LocalICECandidate& candidate) {
  if (isClosed()) return {};
  RelayPacketOutboundICECandidate packet;
  packet.PacketType = std::string(kPacketRelay);
  packet.Type = std::string(kRelayICECandidate);
  packet.Data = OutboundCandidateInit(candidate);
  return SendJSON(packet);
}

// Only the first call does anything. Pending channels are taken out under the lock and closed
// after it, so each waiting call wakes with kClosed; then the socket and the send queue are closed
// for the two loops.
void SignalingClient::Close() {
  std::map<std::string, std::shared_ptr<Chan<RPCResponse>>> waiting;
  {
    std::lock_guard lock(stateMu_);
    if (closed_) return;
    closed_ = true;
    waiting.swap(pending_);
    callTurn_.notify_all();
  }
  ws_->Close();
  send_.Close();
  for (auto& [id, reply] : waiting) reply->Close();
}

// Writes queued texts in order until send_ yields nothing or a write fails; a write error after
// Close is expected and not logged.
void SignalingClient::writerLoop() {
  try {
    for (;;) {
      auto item = send_.Recv();
      if (!item) break;
      if (auto st = ws_->WriteText(*item); !st) {
        if (!isClosed()) log::Printf("WebSocket write error: {}", redact(st.error().Message()));
        break;
      }
    }
  } catch (const std::exception& e) {
    log::Printf("WebSocket write error: {}", e.what());
  }
  // Later sends fail at once instead of waiting for a writer that is gone.
  send_.Close();
}

// Non-text frames are skipped. A going-away or abnormal close code, or no close code at all, is
// logged as a plain close; any other close code is logged as an error. endReading runs however the
// loop ends.
void SignalingClient::readerLoop() {
  Receiver receiver(*this);
  try {
    for (;;) {
      auto message = ws_->Read();
      if (!message) {
        const auto& failure = message.error();
        if (failure.CloseCode && *failure.CloseCode != kCloseGoingAway && *failure.CloseCode != kCloseAbnormal) {
          log::Printf("WebSocket error: {}", redact(failure.Err.Message()));
        } else {
          log::Print("WebSocket closed");
        }
        break;
      }
      if (message->Kind != MessageKind::Text) continue;
      DispatchMessage(message->Data, receiver);
    }
  } catch (const std::exception& e) {
    log::Printf("WebSocket error: {}", e.what());
  }
  endReading();
}

// Sets readerDone_ so later calls fail at once instead of waiting for an answer that cannot come.
// connectionClosed is copied under the lock and run after it, guarded.
void SignalingClient::endReading() {
  std::map<std::string, std::shared_ptr<Chan<RPCResponse>>> waiting;
  std::function<void()> connectionClosed;
  {
    std::lock_guard lock(stateMu_);
    readerDone_ = true;
    waiting.swap(pending_);
    callTurn_.notify_all();
    connectionClosed = callbacks_.connectionClosed;
  }
  // Nothing can answer a call any more: release the waiting one and stop the writer.
  for (auto& [id, reply] : waiting) reply->Close();
  send_.Close();
  ws_->Close();
  if (connectionClosed) GuardedCallback(connectionClosed);
  // The callbacks usually hold our owner; dropping them breaks that cycle.
  SignalingCallbacks released;
  {
    std::lock_guard lock(stateMu_);
    std::swap(released, callbacks_);
  }
}

}  // namespace quorinth::signaling
