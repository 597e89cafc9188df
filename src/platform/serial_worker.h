#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>

namespace quorinth::platform {

// Runs queued items one at a time, in the order they were pushed, on a thread of
// its own. Push never waits, so the UI thread can hand work over and return at
// once. Destroying the worker stops it: the item being handled finishes, the
// ones still queued are dropped, and the thread is joined.
template <typename T>
class SerialWorker {
 public:
  explicit SerialWorker(std::function<void(T&)> handle)
      : handle_(std::move(handle)), thread_([this](std::stop_token stop) { Drain(stop); }) {}

  SerialWorker(const SerialWorker&) = delete;
  SerialWorker& operator=(const SerialWorker&) = delete;

  void Push(T item) {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(item));
    cv_.notify_one();
  }

 private:
  void Drain(std::stop_token stop) {
    for (;;) {
      std::unique_lock lock(mu_);
      if (!cv_.wait(lock, stop, [this] { return !queue_.empty(); })) return;
      T item = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      handle_(item);
    }
  }

  std::function<void(T&)> handle_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<T> queue_;
  std::jthread thread_;  // last: joins before the queue it drains goes
};

}  // namespace quorinth::platform
