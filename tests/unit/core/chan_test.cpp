/*
 * Tests the rendezvous channel and the cancellation context it waits on. A send blocks until a
 * receiver takes the value, and values from one sender arrive in order, ending with a closed
 * error. A cancelled token unblocks either side with kCancelled, and Close wakes every waiter and
 * refuses later sends. Blocking calls get a deadline or stop token, and threads are joined within
 * a bound, so a hang fails the test instead of stalling it. The context cases check that a child's
 * cancellation follows its parent but never flows up to it.
 */
#include "core/chan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/context.h"
#include "support/join.h"

namespace quorinth {
namespace {

using testing::Deadline;
using testing::JoinWithin;

TEST(ChanTest, SendCompletesOnlyWhenReceived) {
  const Deadline deadline;
  Chan<int> chan;
  Event sent;
  // The thread's own token ends its send if the test stops early.
  std::jthread sender([&](std::stop_token stop) {
    ASSERT_TRUE(chan.Send(stop, 42));
    sent.Set();
  });
  // Nobody has received yet; a rendezvous sender must still be waiting. The
  // sender cannot have finished because Recv below is the only taker.
  EXPECT_FALSE(sent.IsSet());
  auto got = chan.Recv(deadline.Token());
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, 42);
  EXPECT_TRUE(sent.Wait(deadline.Token())) << "the send did not return after its value was taken";
}

TEST(ChanTest, ValuesArriveInOrderFromOneSender) {
  const Deadline deadline;
  Chan<int> chan;
  std::jthread sender([&](std::stop_token stop) {
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(chan.Send(stop, i));
    chan.Close();
  });
  std::vector<int> got;
  // Receiving stops at the first failure; after the sender's Close that failure must be kClosed,
  // not a cancellation from the deadline.
  Result<int> v = chan.Recv(deadline.Token());
  for (; v; v = chan.Recv(deadline.Token())) got.push_back(*v);
  EXPECT_TRUE(v.error().Is(kClosed)) << v.error().Message();
  ASSERT_EQ(got.size(), 100U);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(got[static_cast<std::size_t>(i)], i);
}

TEST(ChanTest, CancelUnblocksSenderAndValueIsWithdrawn) {
  Chan<int> chan;
  Context ctx;
  std::jthread sender([&] {
    auto st = chan.Send(ctx.Token(), 1);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(kCancelled));
  });
  ctx.Cancel();
  JoinWithin(sender, "a send after its cancel");
  // The withdrawn value is never delivered later.
  Context recvCtx;
  // An already-cancelled token makes Recv return at once. Getting kCancelled rather than the value
  // 1 shows the cancelled send left nothing behind in the channel.
  recvCtx.Cancel();
  auto got = chan.Recv(recvCtx.Token());
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(kCancelled));
}

TEST(ChanTest, CancelUnblocksReceiver) {
  Chan<int> chan;
  Context ctx;
  std::jthread receiver([&] {
    auto got = chan.Recv(ctx.Token());
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(kCancelled));
  });
  ctx.Cancel();
  ctx.Cancel();  // harmless
  JoinWithin(receiver, "a receive after its cancel");
}

TEST(ChanTest, CloseWakesEveryWaiter) {
  Chan<int> chan;
  std::atomic<int> closedSeen{0};
  std::vector<std::jthread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&] {
      // No token is given, so only Close can end these receives.
      auto got = chan.Recv();
      if (!got && got.error().Is(kClosed)) ++closedSeen;
    });
  }
  threads.emplace_back([&] {
    auto st = chan.Send({}, 5);
    // Either a receiver took it before the close, or the send failed as closed.
    if (!st) {
      EXPECT_TRUE(st.error().Is(kClosed));
    }
  });
  chan.Close();
  for (auto& thread : threads) JoinWithin(thread, "a receive or send after the close");
  // At most one of the three receivers can take the single value 5, so at least two of them must
  // see the close.
  EXPECT_GE(closedSeen.load(), 2);
  auto after = chan.Send({}, 6);
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().Is(kClosed));
  chan.Close();  // harmless
}

TEST(ContextTest, ChildFollowsParent) {
  Context parent;
  Context child(parent.Token());
  EXPECT_FALSE(child.Cancelled());
  parent.Cancel();
  EXPECT_TRUE(child.Cancelled());

  Context lone;
  Context child2(lone.Token());
  child2.Cancel();
  EXPECT_FALSE(lone.Cancelled());
}

TEST(ContextTest, WaitCancelledReturnsAfterCancel) {
  Context ctx;
  std::jthread waiter([&] { WaitCancelled(ctx.Token()); });
  ctx.Cancel();
  JoinWithin(waiter, "WaitCancelled after the cancel");
}

}  // namespace
}  // namespace quorinth
