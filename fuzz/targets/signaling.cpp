// Packets from the signaling server through a live SignalingClient: its reader
// task decodes each message and dispatches it to the host's callbacks, answers
// requests for the window list and readiness through its writer task, and hands
// responses to a waiting call.
//
// Input: one WebSocket text message per line. "$ID" in a message stands for the
// correlation id of a register-host call that is waiting for its answer while
// the messages arrive; the call is made only for inputs that contain "$ID", and
// a closing "ok" response releases it if the messages did not.
//
// One client, with its two tasks, serves every run: a fake socket hands the
// reader one message at a time, and each run ends only once the reader has
// asked for the message after its last one and the writer has taken the packet
// after its last one, so no work of one run spills into the next.
//
// Properties: the reader survives every message (the connection never ends);
// an offer reaches its callback with a known type in lower case; the access
// token never appears in a log line; a waiting call is always released.

#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "common.h"
#include "core/chan.h"
#include "networking/signaling/signaling_client.h"
#include "signaling_host.h"

namespace quorinth::fuzz {
namespace {

using namespace signaling;

constexpr std::string_view kToken = kSignalingToken;
constexpr std::string_view kIdMark = "$ID";

class FuzzSocket : public WebSocket {
 public:
  ReadResult Read() override {
    auto message = inbox_.Recv();
    if (!message) return std::unexpected(ReadFailure{Error(kClosed, "socket closed"), std::nullopt});
    return *std::move(message);
  }

  Status WriteText(std::string_view text) override {
    // The harness needs the correlation id of each request; other packets
    // (replies to the server's requests) go nowhere.
    if (text.find(R"("packetType":"request")") != std::string_view::npos) {
      return requests_.Send({}, std::string(text));
    }
    return {};
  }

  void Close() override {
    inbox_.Close();
    requests_.Close();
  }

  // Returns once the reader took the message, so once it has dispatched the
  // one before.
  void Feed(MessageKind kind, std::string data) {
    FUZZ_CHECK(inbox_.Send({}, WebSocketMessage{kind, std::move(data)}).has_value(), "the reader stopped reading");
  }

  Result<std::string> NextRequest() { return requests_.Recv(); }

 private:
  Chan<WebSocketMessage> inbox_;
  Chan<std::string> requests_;
};

SignalingCallbacks Callbacks() {
  SignalingCallbacks callbacks = HostCallbacks();
  callbacks.connectionClosed = [] { Broken("the reader task ended"); };
  return callbacks;
}

class Harness {
 public:
  Harness()
      : socket_(std::make_shared<FuzzSocket>()), client_(SignalingClient::NewSignalingClient(socket_, Callbacks())) {
    caller_ = std::jthread([this](std::stop_token stop) {
      while (calls_.Recv(stop)) {
        Status result = client_->RequestRegisterHost(std::string(kToken));
        if (!results_.Send(stop, std::move(result))) return;
      }
    });
    // One call before any run: from then on the client has seen the token, as
    // it has in the program before the first packet from the server arrives.
    Run(R"({"packetType":"response","correlationId":"$ID","data":{"ok":true}})");
  }

  void Run(std::string_view input) {
    log::Capture capture;
    const bool withCall = input.find(kIdMark) != std::string_view::npos;
    std::string id;
    if (withCall) {
      FUZZ_CHECK(calls_.Send({}, 1).has_value(), "the caller stopped");
      auto request = socket_->NextRequest();
      FUZZ_CHECK(request.has_value(), "no request written");
      auto parsed = json::Parse(*request);
      const json::Value* field = parsed ? json::FindKey(*parsed, "correlationId") : nullptr;
      FUZZ_CHECK(field != nullptr && field->is_string(), "request without a correlation id: {}", *request);
      id = field->get<std::string>();
    }
    for (const std::string_view line : Lines(input)) {
      std::string message(line);
      for (auto at = message.find(kIdMark); withCall && at != std::string::npos; at = message.find(kIdMark, at)) {
        message.replace(at, kIdMark.size(), id);
        at += id.size();
      }
      socket_->Feed(MessageKind::Text, std::move(message));
    }
    if (withCall) {
      socket_->Feed(MessageKind::Text,
                    fmt::format(R"({{"packetType":"response","correlationId":"{}","data":{{"ok":true}}}})", id));
      FUZZ_CHECK(results_.Recv().has_value(), "the call did not return");
    }
    // The reader skips binary messages: taking this one means it is done with
    // the last text message. The writer takes a packet only after finishing
    // the one before.
    socket_->Feed(MessageKind::Binary, {});
    FUZZ_CHECK(client_->SendJSON(json::Value(0)).has_value(), "the writer stopped");

    for (const std::string& line : capture.Lines()) {
      FUZZ_CHECK(line.find(kToken) == std::string::npos, "the token reached the log: {}", line);
    }
  }

 private:
  std::shared_ptr<FuzzSocket> socket_;
  std::shared_ptr<SignalingClient> client_;
  Chan<int> calls_;
  Chan<Status> results_;
  std::jthread caller_;
};

}  // namespace
}  // namespace quorinth::fuzz

namespace {
// Never destroyed: the client's tasks run until the process exits.
quorinth::fuzz::Harness* harness = nullptr;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quorinth::fuzz::DiscardLog();
  harness = new quorinth::fuzz::Harness;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  harness->Run(quorinth::fuzz::AsText(data, size));
  return 0;
}
