#include "core/thread_name.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <thread>

#include "core/context.h"
#include "core/event_loop.h"
#include "thread_name_probe.h"

namespace quorinth {
namespace {

// Runs `body` on a thread of its own and returns that thread's name afterwards.
template <typename Body>
std::optional<std::string> NameSeenOnAThread(Body body) {
  std::optional<std::string> seen;
  std::thread([&] {
    body();
    seen = testing::CurrentThreadName();
  }).join();
  return seen;
}

TEST(ThreadNameTest, NamesTheCallingThreadKeepingAtLeastFifteenBytes) {
  struct Case {
    const char* name;
  };
  const Case cases[] = {{"event-loop"}, {"exactly-15-char"}, {"a-name-longer-than-the-kernel-keeps"}};
  for (const auto& c : cases) {
    const std::string name = c.name;
    const auto seen = NameSeenOnAThread([&] { NameCurrentThread(name); });
    if (!seen) GTEST_SKIP() << "this system cannot read a thread's name back";
    // Linux keeps 15 bytes; Windows the whole name. A name too long must not
    // leave the thread unnamed.
    const std::size_t kept = std::min<std::size_t>(name.size(), 15);
    ASSERT_GE(seen->size(), kept) << name;
    EXPECT_EQ(*seen, name.substr(0, seen->size())) << name;
  }
}

TEST(ThreadNameTest, EventLoopThreadCarriesItsName) {
  std::optional<std::string> seen;
  Event ran;
  {
    EventLoop loop("signaling");
    ASSERT_TRUE(loop.Post([&] {
      seen = testing::CurrentThreadName();
      ran.Set();
    }));
  }
  ASSERT_TRUE(ran.IsSet());
  if (!seen) GTEST_SKIP() << "this system cannot read a thread's name back";
  EXPECT_EQ(*seen, "signaling");
}

}  // namespace
}  // namespace quorinth
