#pragma once

#include <exception>
#include <string>
#include <utility>

#include "core/log.h"

#include "core/json.h"
#include "networking/signaling/protocol.h"
#include "networking/signaling/signaling_client.h"

namespace quorinth::signaling {

// Where a decoded message goes: the signaling client in the program. Called on
// the thread that reads the connection, one message at a time.
class MessageReceiver {
 public:
  virtual ~MessageReceiver() = default;

  // `text` as it may be logged (the client masks the access tokens it sent).
  [[nodiscard]] virtual std::string Redact(std::string text) const = 0;
  // Hands a response to the call waiting under its correlation id; false when
  // no call took it. Must not wait for a call that has stopped waiting.
  virtual bool DeliverResponse(RPCResponse response) = 0;
  // The callbacks in place now.
  [[nodiscard]] virtual SignalingCallbacks Callbacks() const = 0;
  // Sends a relay packet (a window list, a readiness answer) back; its result
  // is not looked at.
  virtual void Reply(const json::Value& packet) = 0;
};

// Decodes one text message from the server and acts on it: logs it, hands a
// response to its call, a server message or a relay packet to its callback, and
// answers the viewer's window-list and readiness requests through Reply. A
// message that does not decode is logged and dropped; nothing throws.
void DispatchMessage(const std::string& message, MessageReceiver& receiver);

// Runs one of the host's callbacks; an exception it throws is logged, so it can
// neither end the reader nor skip the messages after it.
template <typename F, typename... Args>
void GuardedCallback(const F& callback, Args&&... args) {
  try {
    callback(std::forward<Args>(args)...);
  } catch (const std::exception& e) {
    log::Printf("Warning: signaling callback failed: {}", e.what());
  }
}

}  // namespace quorinth::signaling
