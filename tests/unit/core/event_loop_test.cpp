/*
 * Tests the event loop's task queue. Tasks run in posting order, and PostLast closes the queue so
 * any later post returns false. Destroying the loop still runs what was queued before joining. A
 * task may destroy the very loop that runs it, and OnLoopThread is true only on the loop's own
 * thread.
 */
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <vector>

#include "core/context.h"
#include "core/event_loop.h"
#include "support/deadline.h"

namespace quorinth {
namespace {

TEST(EventLoop, RunsTasksInOrderAndRefusesAfterTheLast) {
  std::mutex mu;
  std::vector<int> ran;
  Event last;
  {
    EventLoop loop;
    for (int i = 0; i < 100; ++i) {
      ASSERT_TRUE(loop.Post([&, i] {
        std::lock_guard lock(mu);
        ran.push_back(i);
      }));
    }
    EXPECT_TRUE(loop.PostLast([&] { last.Set(); }));
    EXPECT_FALSE(loop.Post([&] { ran.push_back(-1); }));
    EXPECT_FALSE(loop.PostLast([] {}));
  }  // joins after running what was queued
  EXPECT_TRUE(last.IsSet());
  std::vector<int> want;
  for (int i = 0; i < 100; ++i) want.push_back(i);
  EXPECT_EQ(ran, want);
}

TEST(EventLoop, MayBeDestroyedByItsOwnTask) {
  // The loop lives in a shared unique_ptr that its own task captures, so resetting it inside the
  // task destroys the loop on the loop's own thread.
  auto loop = std::make_shared<std::unique_ptr<EventLoop>>(std::make_unique<EventLoop>());
  Event go;
  Event destroyed;
  Event afterwards;
  auto* raw = loop->get();
  const testing::Deadline deadline;
  ASSERT_TRUE(raw->Post([loop, &go, &destroyed, until = deadline.Token()] {
    // Holding the first task until go is set makes sure the second task is queued before the
    // reset.
    go.Wait(until);
    loop->reset();  // the owner goes away inside a task: no self-join
    destroyed.Set();
  }));
  // Queued before the reset: still runs.
  ASSERT_TRUE(raw->Post([&afterwards] { afterwards.Set(); }));
  go.Set();
  EXPECT_TRUE(destroyed.Wait(deadline.Token())) << "the task that destroys its loop never ended";
  EXPECT_TRUE(afterwards.Wait(deadline.Token())) << "a task queued before the destruction never ran";
}

TEST(EventLoop, KnowsItsThread) {
  EventLoop loop;
  EXPECT_FALSE(loop.OnLoopThread());
  Event checked;
  bool onLoop = false;
  ASSERT_TRUE(loop.Post([&] {
    onLoop = loop.OnLoopThread();
    checked.Set();
  }));
  const testing::Deadline deadline;
  ASSERT_TRUE(checked.Wait(deadline.Token())) << "the posted task never ran";
  EXPECT_TRUE(onLoop);
}

}  // namespace
}  // namespace quorinth
