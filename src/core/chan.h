#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "core/error.h"

namespace quorinth {

// A queue without room (rendezvous): Send returns only once a receiver has taken
// the value, or fails when the channel is closed or the sender's token cancelled
// first (the value is then taken back, never delivered later). Recv returns a
// value, or fails with kClosed or kCancelled. Close wakes every waiter on both
// sides; closing twice is harmless.
template <typename T>
class Chan {
 public:
  Chan() = default;
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  Status Send(std::stop_token token, T value) {
    std::unique_lock lock(mu_);
    // Wait for the slot: one offered value at a time keeps senders in order.
    if (!cv_.wait(lock, token, [this] { return closed_ || !slot_; })) return Fail(kCancelled, "send cancelled");
    if (closed_) return Fail(kClosed, "send on closed channel");
    const std::uint64_t ticket = ++offered_;
    slot_.emplace(std::move(value));
    slotTicket_ = ticket;
    cv_.notify_all();
    const bool notCancelled = cv_.wait(lock, token, [&] { return taken_ >= ticket || closed_; });
    if (taken_ >= ticket) return {};
    // Not taken: withdraw the value so no receiver sees it after we report failure.
    slot_.reset();
    cv_.notify_all();
    if (!notCancelled) return Fail(kCancelled, "send cancelled");
    return Fail(kClosed, "send on closed channel");
  }

  Result<T> Recv(std::stop_token token = {}) {
    std::unique_lock lock(mu_);
    if (!cv_.wait(lock, token, [this] { return closed_ || slot_.has_value(); })) {
      return Fail(kCancelled, "receive cancelled");
    }
    if (closed_) return Fail(kClosed, "channel closed");
    T value = std::move(*slot_);
    slot_.reset();
    taken_ = slotTicket_;
    cv_.notify_all();
    return value;
  }

  void Close() {
    // Notify under the lock: a woken waiter may destroy the channel at once.
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  [[nodiscard]] bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<T> slot_;
  std::uint64_t offered_ = 0;
  std::uint64_t slotTicket_ = 0;
  std::uint64_t taken_ = 0;  // ticket of the last value a receiver took
  bool closed_ = false;
};

}  // namespace quorinth
