#pragma once

// A WebSocket server on 127.0.0.1 that a test drives step by step: it accepts
// connections on its own thread and hands each one over once its opening
// handshake is done (or never does the handshake, to test the client's limit).

#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"

namespace quorinth::testing {

class ServerPeer {
 public:
  virtual ~ServerPeer() = default;
  virtual Status SendText(std::string_view text) = 0;
  virtual Status SendBinary(std::string_view data) = 0;
  // The next text message from the client. Every wait for the client (here,
  // in CloseWith and in ReadCloseFrame) fails at a generous deadline, with the
  // connection ended, rather than hang the test.
  virtual Result<std::string> ReadText() = 0;
  Result<json::Value> ReadJSON();
  // Sends a close frame with `code` and waits for the client's close frame.
  virtual Status CloseWith(int code) = 0;
  // Ends the TCP connection without a close frame.
  virtual void DropTcp() = 0;

  // A server that stops responding halfway through a close: sends a close frame
  // with `code`, then neither answers the client's close frame nor ends TCP
  // (until DropTcp or the peer's destruction).
  virtual Status CloseAndHold(int code) = 0;
  // Sends a text message that is not valid UTF-8, then holds TCP open the same
  // way whatever the client answers.
  virtual Status SendInvalidUtf8AndHold() = 0;
  // After one of the two above: reads the client's frames up to its close frame,
  // without answering it, and returns the frame's code (1005 when it has none).
  virtual Result<int> ReadCloseFrame() = 0;
};

class ScriptedServer {
 public:
  explicit ScriptedServer(bool completeHandshakes = true);
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  [[nodiscard]] std::string Url() const;
  // Waits for the next connection whose handshake completed; nullptr, and a
  // failed test, when none came within a generous deadline.
  std::shared_ptr<ServerPeer> Accept();
  // For a server that never completes handshakes: waits until one more client
  // has connected and is left waiting for the server's answer. False when the
  // token was cancelled first.
  bool AwaitWithheldHandshake(std::stop_token token = {});

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Sends a response packet for `request` (a decoded "request" packet).
Status Respond(ServerPeer& peer, const json::Value& request, bool ok, std::string_view error = {});

}  // namespace quorinth::testing
