#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <thread>

#include "core/chan.h"
#include "core/error.h"
#include "core/json.h"
#include "desktop/window_info.h"
#include "networking/signaling/protocol.h"
#include "networking/signaling/websocket.h"

namespace quorinth::signaling {

// What the reader task calls. Unset members mean the packet is dropped without a
// reply. Callbacks run one at a time, on the reader task, in arrival order; they
// must not make a remote procedure call (only the reader can deliver its answer).
struct RelayPacketCallbacks {
  std::function<StreamReadiness()> onRequestStreamReadiness;
  std::function<WindowList()> onRequestWindowList;
  std::function<void(const desktop::WindowInfo&)> onSelectWindow;
  std::function<void(const SessionDescription&)> onRtcOffer;
  std::function<void(const ICECandidateInit&)> onIceCandidate;
};

struct SignalingCallbacks {
  RelayPacketCallbacks relayPacket;
  std::function<void(const ServerMessage&)> serverMessage;
  // Called once, when the reader task ends for any reason (Close included).
  std::function<void()> connectionClosed;
};

// The host's side of one signaling connection: a writer task that sends queued
// packets one by one, a reader task that decodes and dispatches received packets,
// and the two remote procedure calls.
class SignalingClient : public std::enable_shared_from_this<SignalingClient> {
 public:
  // Starts the reader and writer tasks at once. Callbacks given here are in place
  // before the first packet is read, which the Register* calls cannot promise.
  static std::shared_ptr<SignalingClient> NewSignalingClient(std::shared_ptr<WebSocket> ws,
                                                             SignalingCallbacks callbacks = {});

  SignalingClient(const SignalingClient&) = delete;
  SignalingClient& operator=(const SignalingClient&) = delete;
  ~SignalingClient();

  void RegisterRequestStreamReadinessCallback(std::function<StreamReadiness()> callback);
  void RegisterRequestWindowListCallback(std::function<WindowList()> callback);
  void RegisterSelectWindowCallback(std::function<void(const desktop::WindowInfo&)> callback);
  void RegisterRTCOfferCallback(std::function<void(const SessionDescription&)> callback);
  void RegisterICECandidateCallback(std::function<void(const ICECandidateInit&)> callback);
  void RegisterServerMessageCallback(std::function<void(const ServerMessage&)> callback);
  void RegisterConnectionClosedCallback(std::function<void()> callback);

  // Encodes and queues one packet, returning once the writer took it. Fails
  // without blocking once the client is closed or its writer has stopped.
  template <typename Packet>
  Status SendJSON(const Packet& packet) {
    return sendValue(json::ToValue(packet));
  }

  // The two remote procedure calls, made one at a time. Each waits for the
  // server's answer with no time limit, but fails with kClosed when the
  // connection ends or Close is called first, and with kCancelled as soon as
  // `token` is cancelled (a late answer is then dropped). On "ok": false the
  // error text is the server's text, unchanged.
  Status RequestRegisterHost(const std::string& accessToken, std::stop_token token = {});
  Status SendWebRTCConnectionConfirmation(std::stop_token token = {});

  // Relay packets to the viewer; after Close they succeed without sending.
  Status SendRTCAnswer(const SessionDescription& answer);
  Status SendICECandidate(const LocalICECandidate& candidate);

  // Closes the socket and the send queue and releases a waiting call. Never waits
  // for a call in flight; callable from a callback on the reader task; idempotent.
  void Close();

 private:
  explicit SignalingClient(std::shared_ptr<WebSocket> ws, SignalingCallbacks callbacks);

  Status sendValue(const json::Value& packet, std::stop_token token = {});
  Status call(RPCRequest request, std::stop_token token);
  // The text with every access token this client has sent replaced by a mask.
  std::string redact(std::string text) const;
  SignalingCallbacks callbacksSnapshot() const;
  bool isClosed() const;

  class Receiver;  // what DispatchMessage hands decoded packets to

  void writerLoop();
  void readerLoop();
  void endReading();

  std::shared_ptr<WebSocket> ws_;
  Chan<std::string> send_;

  mutable std::mutex stateMu_;  // guards the members below; never held while blocking
  bool closed_ = false;
  bool readerDone_ = false;
  // Set while a remote procedure call is in flight; the next waits on callTurn_
  // (for the turn, the end of the connection, or its token).
  bool calling_ = false;
  std::condition_variable_any callTurn_;
  std::map<std::string, std::shared_ptr<Chan<RPCResponse>>> pending_;
  std::set<std::string> secrets_;
  SignalingCallbacks callbacks_;

  std::jthread writer_;
  std::jthread reader_;
};

}  // namespace quorinth::signaling
