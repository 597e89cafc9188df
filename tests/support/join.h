#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "support/deadline.h"

namespace quorinth::testing {

// Ends the test program at once with a failure that names `what`. For a thread
// that did not end in time: it still runs on the test's objects, so it can
// neither be joined (the test would hang until ctest's time-out) nor be left
// running while they are destroyed.
[[noreturn]] inline void AbandonTest(std::string_view what) {
  ADD_FAILURE() << what;
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(1);
}

// Joins `thread` if it ends before `deadline`; otherwise the test fails with
// "<what> did not end" and the program ends (AbandonTest). For a thread of the
// code under test, which only a fault keeps from ending.
inline void JoinWithin(std::jthread& thread, std::stop_token deadline, std::string_view what) {
  if (!thread.joinable()) return;
  std::mutex mu;
  std::condition_variable_any cv;
  bool joined = false;
  std::jthread joiner([&] {
    thread.join();
    std::lock_guard lock(mu);
    joined = true;
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  if (!cv.wait(lock, deadline, [&] { return joined; })) {
    lock.unlock();
    AbandonTest(std::string(what) + " did not end");
  }
}

inline void JoinWithin(std::jthread& thread, std::string_view what) {
  const Deadline deadline;
  JoinWithin(thread, deadline.Token(), what);
}

}  // namespace quorinth::testing
