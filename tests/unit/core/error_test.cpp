/*
 * Tests the error type. Wrap prefixes context and keeps the earlier error as its cause, and Is
 * matches a kind anywhere along that cause chain by object identity rather than by name.
 * WrapResult leaves a success unchanged, and SystemError joins a context with the system's message
 * for an errno code.
 */
#include "core/error.h"

#include <gtest/gtest.h>

namespace quorinth {
namespace {

constexpr ErrorKind kDiskFull{"disk full"};

TEST(ErrorTest, WrapKeepsCauseAndKind) {
  Error root(kDiskFull, "no space left");
  Error wrapped = Wrap(Wrap(root, "could not write config file"), "save failed");

  EXPECT_EQ(wrapped.Message(), "save failed: could not write config file: no space left");
  ASSERT_NE(wrapped.Cause(), nullptr);
  EXPECT_EQ(wrapped.Cause()->Message(), "could not write config file: no space left");
  ASSERT_NE(wrapped.Cause()->Cause(), nullptr);
  EXPECT_EQ(wrapped.Cause()->Cause()->Message(), "no space left");
  EXPECT_TRUE(wrapped.Is(kDiskFull));
  EXPECT_FALSE(wrapped.Is(kCancelled));
  // Is searches the whole chain, while Kind gives only the outer error's own kind, which a Wrap
  // leaves null.
  EXPECT_EQ(wrapped.Kind(), nullptr);
}

TEST(ErrorTest, KindsCompareByIdentityNotName) {
  constexpr ErrorKind other{"disk full"};
  EXPECT_FALSE(Error(other, "x").Is(kDiskFull));
}

TEST(ErrorTest, WrapResultPassesSuccessThrough) {
  Result<int> ok = 7;
  EXPECT_EQ(*WrapResult(ok, "ctx"), 7);
  Result<int> bad = Fail("boom");
  EXPECT_EQ(WrapResult(bad, "ctx").error().Message(), "ctx: boom");
}

TEST(ErrorTest, SystemErrorNamesTheContext) {
  EXPECT_EQ(SystemError(ENOENT, "open /x").Message(), "open /x: No such file or directory");
}

}  // namespace
}  // namespace quorinth
