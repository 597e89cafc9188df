/*
 * Table test of FormatDuration: each nanosecond count must become this exact text. The cases cover
 * zero, every unit from ns to h, fractions, negatives and nanoseconds::min(). For min(), the text
 * is the full magnitude 9223372036.854775808 s split into 2562047h, 47m and 16.854775808s.
 */
#include "core/duration.h"

#include <gtest/gtest.h>

namespace quorinth {
namespace {

using namespace std::chrono_literals;

TEST(FormatDurationTest, WritesTheNumberWithItsUnit) {
  const struct {
    std::chrono::nanoseconds in;
    const char* want;
  } cases[] = {
      {0ns, "0s"},         {1ns, "1ns"},
      {999ns, "999ns"},    {1500ns, "1.5\u00b5s"},
      {12us, "12\u00b5s"}, {850200us, "850.2ms"},
      {1ms, "1ms"},        {123456789ns, "123.456789ms"},
      {1500ms, "1.5s"},    {1s, "1s"},
      {90s, "1m30s"},      {2h + 250ms, "2h0m0.25s"},
      {-1500ms, "-1.5s"},  {std::chrono::nanoseconds::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.in), c.want) << c.in.count() << "ns";
}

}  // namespace
}  // namespace quorinth
