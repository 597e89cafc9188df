/*
 * Tests host resolution. Literal addresses come back unchanged, with IPv6 brackets removed.
 * localhost resolves to its IPv4 address. Unresolvable or empty names fail, and the message names
 * the host. A cancelled token fails a lookup but not a literal.
 */
#include "core/resolve.h"

#include <gtest/gtest.h>

#include <stop_token>

namespace quorinth {
namespace {

TEST(ResolveHost, LiteralsComeBackAsTheyAre) {
  struct Case {
    const char* host;
    const char* want;
  };
  // The bracketed IPv6 form must come back without its brackets.
  for (const Case& c : {Case{"127.0.0.1", "127.0.0.1"}, Case{"::1", "::1"}, Case{"[2001:db8::1]", "2001:db8::1"}}) {
    auto got = ResolveHost(c.host);
    ASSERT_TRUE(got) << c.host << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ResolveHost, ResolvesANameAndPrefersIPv4) {
  auto got = ResolveHost("localhost");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "127.0.0.1");
}

TEST(ResolveHost, ReportsWhatCannotBeResolved) {
  // .invalid never resolves (RFC 2606).
  auto got = ResolveHost("no-such-host.invalid");
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().Message().find("no-such-host.invalid"), std::string::npos);
  // An empty host is an error as well.
  EXPECT_FALSE(ResolveHost(""));
}

TEST(ResolveHost, ACancelledCallerDoesNotWait) {
  std::stop_source stop;
  stop.request_stop();
  auto got = ResolveHost("localhost", stop.get_token());
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(kCancelled));
  // A literal needs no lookup, so there is nothing to cancel.
  EXPECT_TRUE(ResolveHost("10.0.0.1", stop.get_token()));
}

}  // namespace
}  // namespace quorinth
