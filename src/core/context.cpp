#include "core/context.h"

namespace quorinth {

Context::Context(std::stop_token parent) {
  parentLink_.emplace(std::move(parent), ParentLink{source_});
}

void WaitCancelled(std::stop_token token) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait(lock, token, [] { return false; });
}

void Event::Set() {
  // Notify under the lock: a waiter that wakes may destroy the event at once.
  std::lock_guard lock(mu_);
  set_ = true;
  cv_.notify_all();
}

bool Event::IsSet() const {
  std::lock_guard lock(mu_);
  return set_;
}

bool Event::Wait(std::stop_token token) const {
  std::unique_lock lock(mu_);
  return cv_.wait(lock, token, [this] { return set_; });
}

}  // namespace quorinth
