/*
 * Checks that LowerCurrentThreadPriority affects only the calling thread and the threads it
 * starts. A worker lowers itself, records its scheduling policy and nice value, and records those
 * of a thread it then spawns. The main thread's values must stay as they were.
 */
#include "core/thread_priority.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <thread>

namespace quorinth {
namespace {

struct Priority {
  int policy = -1;
  int nice = 0;
};

// Both as the kernel keeps them for the calling thread alone.
Priority OfThisThread() {
  // Passing gettid makes getpriority read this thread's own nice value on Linux. Passing 0 to
  // sched_getscheduler likewise reads the calling thread.
  return {.policy = sched_getscheduler(0), .nice = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()))};
}

TEST(ThreadPriorityTest, LowersTheCallingThreadAndWhatItStartsButNoOtherThread) {
  const Priority before = OfThisThread();
  ASSERT_NE(before.policy, SCHED_IDLE) << "the test must start at normal priority";
  Priority lowered;
  Priority started;
  bool ok = false;
  std::thread worker([&] {
    const Status status = LowerCurrentThreadPriority();
    ok = status.has_value();
    if (!ok) ADD_FAILURE() << status.error().Message();
    lowered = OfThisThread();
    // The recogniser's own pool starts later, from this thread.
    std::thread([&] { started = OfThisThread(); }).join();
  });
  worker.join();

  ASSERT_TRUE(ok);
  // Either the idle scheduling policy or the highest nice value, 19, counts as lowered.
  EXPECT_TRUE(lowered.policy == SCHED_IDLE || lowered.nice == 19)
      << "policy " << lowered.policy << ", nice " << lowered.nice;
  // A new thread inherits its creator's policy and nice value, so the spawned thread must match
  // the lowered worker.
  EXPECT_EQ(started.policy, lowered.policy);
  EXPECT_EQ(started.nice, lowered.nice);
  const Priority after = OfThisThread();
  EXPECT_EQ(after.policy, before.policy);
  EXPECT_EQ(after.nice, before.nice);
}

}  // namespace
}  // namespace quorinth
