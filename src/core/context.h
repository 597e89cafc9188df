#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

namespace quorinth {

// A cancellation signal with its cancel operation. Tasks take its token; anything
// blocking that cannot see the token registers a std::stop_callback that wakes it.
// Cancelling twice is harmless. A context made with a parent token is cancelled
// when the parent is.
class Context {
 public:
  Context() = default;
  explicit Context(std::stop_token parent);
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  void Cancel() { source_.request_stop(); }
  [[nodiscard]] bool Cancelled() const { return source_.stop_requested(); }
  [[nodiscard]] std::stop_token Token() const { return source_.get_token(); }

 private:
  struct ParentLink {
    std::stop_source& child;
    void operator()() const { child.request_stop(); }
  };
  std::stop_source source_;
  std::optional<std::stop_callback<ParentLink>> parentLink_;
};

using ContextPtr = std::shared_ptr<Context>;

// Blocks until the token is cancelled. Returns at once for a token that can never
// be cancelled only if it is already stopped; otherwise it waits for good.
void WaitCancelled(std::stop_token token);

// A one-shot event that threads wait on; used instead of sleeps to order work.
class Event {
 public:
  void Set();
  [[nodiscard]] bool IsSet() const;
  // Waits until set; false when the token was cancelled first.
  bool Wait(std::stop_token token = {}) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  bool set_ = false;
};

}  // namespace quorinth
