#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

namespace quorinth::rtc::fixture {

// A failure guard for waits in tests: its token is cancelled once the limit has
// passed, so a wait on a missing event fails instead of hanging.
class Deadline {
 public:
  explicit Deadline(std::chrono::seconds limit)
      : watchdog_([this, limit](std::stop_token stop) {
          std::mutex mu;
          std::condition_variable_any cv;
          std::unique_lock lock(mu);
          cv.wait_for(lock, stop, limit, [] { return false; });
          if (!stop.stop_requested()) expired_.request_stop();
        }) {}

  [[nodiscard]] std::stop_token Token() const { return expired_.get_token(); }

 private:
  std::stop_source expired_;
  std::jthread watchdog_;  // last: stops before expired_ goes
};

}  // namespace quorinth::rtc::fixture
