#include "networking/channel_worker.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <iterator>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include "core/event_loop.h"
#include "core/log.h"

namespace quorinth::networking {

struct ChannelWorker::State {
  State(std::string label, Serve serve, WorkerLimits limits)
      : label(std::move(label)), limits(limits), serve(std::move(serve)) {}

  const std::string label;
  const WorkerLimits limits;
  std::stop_source stop;

  std::mutex mu;
  std::condition_variable_any wake;
  std::deque<std::string> waiting;
  std::size_t waitingBytes = 0;
  std::size_t kept = 0;   // what the last serve kept back
  bool dropping = false;  // this flood has been warned about
  Serve serve;            // moved to the thread when it starts

  struct Forward {
    std::stop_source* target;
    void operator()() const { target->request_stop(); }
  };
  std::optional<std::stop_callback<Forward>> sessionLink;
  // The thread, named after the channel. Never joined: it holds this state
  // while it serves, and whoever lets go of the last handle (the stack's event
  // thread, closing the channel) must not wait for an injection under way.
  std::optional<EventLoop> thread;
};

namespace {

using State = ChannelWorker::State;

void Run(const std::shared_ptr<State>& state) {
  const std::stop_token stop = state->stop.get_token();
  ChannelWorker::Serve serve;
  {
    std::lock_guard lock(state->mu);
    serve = std::move(state->serve);
  }
  std::size_t kept = 0;
  for (;;) {
    std::vector<std::string> batch;
    {
      std::unique_lock lock(state->mu);
      state->kept = kept;
      if (kept == 0 && !state->wake.wait(lock, stop, [&] { return !state->waiting.empty(); })) break;
      if (stop.stop_requested()) break;
      batch.assign(std::make_move_iterator(state->waiting.begin()), std::make_move_iterator(state->waiting.end()));
      state->waiting.clear();
      state->waitingBytes = 0;
      // Everything accepted is in hand now: a later flood is worth a warning again.
      if (kept == 0) state->dropping = false;
    }
    try {
      kept = serve(std::move(batch), stop);
    } catch (const std::exception& e) {
      log::Printf("Warning: serving a message of data channel {} failed: {}", state->label, e.what());
      kept = 0;
    } catch (...) {
      log::Printf("Warning: serving a message of data channel {} failed", state->label);
      kept = 0;
    }
  }
  {
    std::lock_guard lock(state->mu);
    state->waiting.clear();
    state->waitingBytes = 0;
    state->kept = 0;
  }
  // What the handler holds goes here, on this thread.
  serve = nullptr;
}

}  // namespace

Result<std::shared_ptr<ChannelWorker>> ChannelWorker::Start(std::string label, Serve serve, std::stop_token session,
                                                            WorkerLimits limits) {
  auto state = std::make_shared<State>(std::move(label), std::move(serve), limits);
  state->sessionLink.emplace(std::move(session), State::Forward{&state->stop});
  try {
    state->thread.emplace("dc-" + state->label);
  } catch (const std::system_error& e) {
    return Fail(Errorf("could not start the worker of data channel {}: {}", state->label, e.what()));
  }
  state->thread->Post([state] { Run(state); });
  return std::shared_ptr<ChannelWorker>(new ChannelWorker(std::move(state)));
}

ChannelWorker::~ChannelWorker() {
  Stop();
  // Lets the thread end on its own once the message it serves returns.
  state_->thread->Finish(/*mayJoin=*/false);
}

void ChannelWorker::Stop() {
  state_->stop.request_stop();
}

bool ChannelWorker::Post(std::string message) {
  State& s = *state_;
  bool warn = false;
  {
    std::lock_guard lock(s.mu);
    if (s.stop.stop_requested()) return false;
    const bool full =
        s.waiting.size() + s.kept >= s.limits.maxMessages || s.waitingBytes + message.size() > s.limits.maxBytes;
    if (!full) {
      s.waitingBytes += message.size();
      s.waiting.push_back(std::move(message));
      s.wake.notify_one();
      return true;
    }
    warn = !std::exchange(s.dropping, true);
  }
  if (warn) {
    log::Printf(
        "Warning: data channel {} has more waiting than its worker keeps ({} messages or {} bytes); "
        "dropping new messages until it catches up",
        s.label, s.limits.maxMessages, s.limits.maxBytes);
  }
  return false;
}

}  // namespace quorinth::networking
