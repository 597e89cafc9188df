// Messages from the signaling server through the decoders and the dispatch the
// signaling client's reader runs for each of them (DispatchMessage), without
// the client's reader and writer tasks: nothing waits on another thread, so a
// run costs only the decoding and the handling, and the decoders get more
// executions than through the `signaling` target, which drives a live client
// (on short messages about twice as many a second).
//
// Input: one WebSocket text message per line, as for `signaling`, whose seeds
// serve here too. A response whose correlation id is "$ID" finds a waiting
// call; any other finds none.
//
// Properties: an offer reaches its callback with a known type in lower case;
// a request of the viewer is answered with a relay packet of the matching
// type; text from the server reaches the log only through the receiver's
// Redact, so the access token it masks never appears in a log line.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "common.h"
#include "core/json.h"
#include "networking/signaling/dispatch.h"
#include "signaling_host.h"

namespace quorinth::fuzz {
namespace {

using namespace signaling;

constexpr std::string_view kToken = kSignalingToken;
constexpr std::string_view kWaitingId = "$ID";

// The log's output: every line is searched for the token, across the pieces
// stdio may cut a line into, and then dropped.
std::FILE* TokenWatchingSink() {
  cookie_io_functions_t functions{};
  functions.write = [](void*, const char* data, std::size_t size) -> ssize_t {
    static std::string tail;  // the end of the previous piece, for a token cut in two
    std::string text = tail;
    text.append(data, size);
    FUZZ_CHECK(text.find(kToken) == std::string::npos, "the token reached the log: {}", text);
    tail = text.substr(text.size() - std::min(text.size(), kToken.size() - 1));
    return static_cast<ssize_t>(size);
  };
  return fopencookie(nullptr, "w", functions);
}

void CheckReply(const json::Value& packet) {
  const json::Value* packetType = json::FindKey(packet, "packetType");
  const json::Value* type = json::FindKey(packet, "type");
  FUZZ_CHECK(packetType != nullptr && *packetType == std::string(kPacketRelay), "reply not a relay: {}",
             json::Dump(packet));
  FUZZ_CHECK(type != nullptr && (*type == std::string(kRelayWindowList) || *type == std::string(kRelayStreamReadiness)),
             "reply of an unexpected type: {}", json::Dump(packet));
}

class Receiver final : public MessageReceiver {
 public:
  Receiver() : callbacks_(HostCallbacks()) {}

  [[nodiscard]] std::string Redact(std::string text) const override {
    for (auto at = text.find(kToken); at != std::string::npos; at = text.find(kToken, at)) {
      text.replace(at, kToken.size(), "[redacted]");
    }
    return text;
  }

  bool DeliverResponse(RPCResponse response) override { return response.CorrelationID == kWaitingId; }

  [[nodiscard]] SignalingCallbacks Callbacks() const override { return callbacks_; }

  void Reply(const json::Value& packet) override { CheckReply(packet); }

 private:
  SignalingCallbacks callbacks_;
};

}  // namespace
}  // namespace quorinth::fuzz

namespace {
quorinth::fuzz::Receiver* receiver = nullptr;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quorinth::log::SetOutput(quorinth::fuzz::TokenWatchingSink());
  receiver = new quorinth::fuzz::Receiver;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  for (const std::string_view line : quorinth::fuzz::Lines(quorinth::fuzz::AsText(data, size))) {
    quorinth::signaling::DispatchMessage(std::string(line), *receiver);
  }
  return 0;
}
