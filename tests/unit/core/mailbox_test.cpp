/*
 * Checks the single-slot mailbox. A Put while an item still waits replaces that item and is
 * counted by Replaced. Take blocks until an item arrives, Close is called or the token is
 * cancelled. Close discards a waiting item and refuses later Puts.
 */
#include "core/mailbox.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "core/context.h"
#include "support/join.h"

namespace quorinth {
namespace {

TEST(Mailbox, NewestReplacesAWaitingItem) {
  const testing::Deadline deadline;
  Mailbox<std::string> box;
  EXPECT_TRUE(box.Put("first"));
  EXPECT_TRUE(box.Put("second"));
  // Only the second Put is taken. value_or turns an empty result into a string that fails the
  // comparison instead of throwing.
  EXPECT_EQ(box.Take(deadline.Token()).value_or("nothing"), "second");
  EXPECT_EQ(box.Replaced(), 1U);
  EXPECT_TRUE(box.Put("third"));
  EXPECT_EQ(box.Take(deadline.Token()).value_or("nothing"), "third");
}

TEST(Mailbox, TakeWaitsForAnItemAndEndsAtCloseOrCancel) {
  struct Case {
    const char* name;
    std::function<void(Mailbox<int>&, Context&)> wake;
    std::optional<int> want;
    const ErrorKind* wantError;
  };
  const std::vector<Case> cases = {
      {"item", [](Mailbox<int>& b, Context&) { b.Put(7); }, 7, nullptr},
      {"close", [](Mailbox<int>& b, Context&) { b.Close(); }, std::nullopt, &kClosed},
      {"cancel", [](Mailbox<int>&, Context& c) { c.Cancel(); }, std::nullopt, &kCancelled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Mailbox<int> box;
    Context ctx;
    Event waiting;
    Result<int> got = Fail("not taken");
    std::jthread consumer([&] {
      // The event is set before Take is entered, so the wake-up may land just before Take blocks
      // or while it blocks. Either way Take must end with the case's result.
      waiting.Set();
      got = box.Take(ctx.Token());
    });
    const testing::Deadline deadline;
    ASSERT_TRUE(waiting.Wait(deadline.Token()));
    c.wake(box, ctx);
    testing::JoinWithin(consumer, deadline.Token(), "Take after its wake-up");
    if (c.want) {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().Is(*c.wantError));
    }
  }
}

TEST(Mailbox, CloseDropsTheWaitingItemAndRefusesMore) {
  Mailbox<int> box;
  EXPECT_TRUE(box.Put(1));
  box.Close();
  const testing::Deadline deadline;
  // The item put before Close is not handed out.
  EXPECT_FALSE(box.Take(deadline.Token()));
  EXPECT_FALSE(box.Put(2));
  EXPECT_TRUE(box.Closed());
}

}  // namespace
}  // namespace quorinth
