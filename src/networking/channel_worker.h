#pragma once

// A data channel's messages are served on a thread of the channel's own: the
// WebRTC stack's thread only hands each message over, so a slow injection on
// "input" holds up neither the stack nor "control", which carries the viewer's
// hang-up.

#include <cstddef>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "core/error.h"

namespace quorinth::networking {

// How much may wait for one channel's worker before new messages are dropped.
// Far beyond what a viewer sends in normal use (a burst of tens of thousands of
// pointer moves fits); it only keeps a flood from taking the host's memory.
struct WorkerLimits {
  std::size_t maxMessages = 100'000;
  std::size_t maxBytes = std::size_t{64} * 1024 * 1024;
};

class ChannelWorker {
 public:
  // Serves the messages taken from the queue in one go, in arrival order, on
  // the worker's thread; `stop` is cancelled once the worker is to end. Returns
  // how many messages it kept back to finish later (input events queued behind
  // an injection): they count as waiting, and while any are kept the worker
  // calls again at once, with whatever has arrived meanwhile (maybe nothing).
  using Serve = std::function<std::size_t(std::vector<std::string> messages, std::stop_token stop)>;

  // Starts the worker's thread. The worker ends with Stop, with `session`, or
  // when its last handle goes, whichever comes first; its thread then lets go
  // of `serve` once the message being served returns. Ending never waits for
  // that: a stopped worker runs nothing more and drops whatever waits.
  static Result<std::shared_ptr<ChannelWorker>> Start(std::string label, Serve serve, std::stop_token session,
                                                      WorkerLimits limits = {});
  ~ChannelWorker();
  ChannelWorker(const ChannelWorker&) = delete;
  ChannelWorker& operator=(const ChannelWorker&) = delete;

  // Queues a message without waiting for the worker. False when it was dropped:
  // the worker has ended, or the limits are reached (told by one warning line,
  // and again only after the worker has taken in everything that waited).
  bool Post(std::string message);
  // Harmless twice, and from any thread, the worker's own included.
  void Stop();

  struct State;

 private:
  explicit ChannelWorker(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace quorinth::networking
