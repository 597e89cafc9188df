#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

namespace quorinth::testing {

inline constexpr std::chrono::seconds kGenerousWait{30};

// A failure guard for waits in tests: its token is cancelled once the limit has
// passed, so a wait for an event that a fault holds back fails instead of
// hanging. The limit is generous; no test depends on reaching it.
class Deadline {
 public:
  explicit Deadline(std::chrono::seconds limit = kGenerousWait)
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

}  // namespace quorinth::testing
