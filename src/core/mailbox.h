#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "core/error.h"

namespace quorinth {

// A latest-wins slot between one producer and one consumer: Put never waits, and
// a newer item replaces one still waiting (a stale key frame is worthless once a
// newer one exists). Take waits for an item, the close, or the token. Closing
// wakes the consumer; an item still waiting is dropped, and Put after Close is a
// no-op that reports false.
template <typename T>
class Mailbox {
 public:
  Mailbox() = default;
  Mailbox(const Mailbox&) = delete;
  Mailbox& operator=(const Mailbox&) = delete;

  // Returns false when the mailbox is closed (the item is dropped).
  bool Put(T item) {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    if (slot_) ++replaced_;
    slot_.emplace(std::move(item));
    // Notify under the lock: a woken consumer may destroy the mailbox at once.
    cv_.notify_all();
    return true;
  }

  Result<T> Take(std::stop_token token = {}) {
    std::unique_lock lock(mu_);
    if (!cv_.wait(lock, token, [this] { return closed_ || slot_.has_value(); })) {
      return Fail(kCancelled, "receive cancelled");
    }
    if (closed_) return Fail(kClosed, "mailbox closed");
    T item = std::move(*slot_);
    slot_.reset();
    return item;
  }

  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    slot_.reset();
    cv_.notify_all();
  }

  [[nodiscard]] bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  // How many waiting items a newer one replaced (for tests and statistics).
  [[nodiscard]] std::size_t Replaced() const {
    std::lock_guard lock(mu_);
    return replaced_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<T> slot_;
  std::size_t replaced_ = 0;
  bool closed_ = false;
};

}  // namespace quorinth
