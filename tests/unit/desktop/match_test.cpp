/*
 * Table tests for two desktop helpers: MatchWindow, which picks the window in a list that stands
 * for a stored one by handle, pid, exe and title, and MapNormalizedPoint, which turns fractions of
 * a window's client area into screen pixels. Each case carries a name that is streamed into
 * failure messages, so a failing row can be found without counting.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cmath>

#include "desktop/catalogue.h"
#include "desktop/input.h"

namespace quorinth::desktop {
namespace {

// Builds a window record from the four fields the matcher compares; the strings are moved in, so
// callers pass temporaries.
WindowInfoExt W(std::string exe, std::string title, std::uint32_t pid, WindowHandle hwnd) {
  WindowInfoExt w;
  w.ExePath = std::move(exe);
  w.Title = std::move(title);
  w.PID = pid;
  w.HWND = hwnd;
  return w;
}

TEST(MatchWindowTest, Table) {
  const WindowInfo stored = W("/usr/bin/a", "T", 1, 10);
  struct Case {
    const char* name;
    WindowInfo stored;
    std::vector<WindowInfoExt> windows;
    int match;  // index into windows, -1 for none
  };
  // List order matters: the first two rows show that the first acceptable window is taken,
  // whichever rule accepts it. A lone window of the same exe matches despite a new title, but two
  // such windows are ambiguous and give no match.
  const Case cases[] = {
      {"exe and title win over a later exact match",
       stored,
       {W("/usr/bin/a", "T", 2, 20), W("/usr/bin/a", "other", 1, 10)},
       0},
      {"an exact match wins over a later exe and title match",
       stored,
       {W("/usr/bin/a", "changed", 1, 10), W("/usr/bin/a", "T", 2, 20)},
       0},
      {"a single window of the exe is the match",
       stored,
       {W("/usr/bin/b", "T", 3, 30), W("/usr/bin/a", "U", 4, 40)},
       1},
      {"two windows of the exe are no match", stored, {W("/usr/bin/a", "U", 4, 40), W("/usr/bin/a", "V", 5, 50)}, -1},
      {"handle, pid and title of another exe are no match", stored, {W("/usr/bin/b", "T", 1, 10)}, -1},
      {"paths compare case-sensitively", stored, {W("/usr/bin/A", "T", 1, 10)}, -1},
      {"an unreadable exe matches unreadable exes",
       W("", "T", 1, 10),
       {W("/usr/bin/a", "T", 1, 10), W("", "T", 7, 70)},
       1},
      {"an unreadable exe is a candidate like any other",
       W("", "T", 1, 10),
       {W("/usr/bin/a", "U", 1, 10), W("", "U", 7, 70)},
       1},
      {"no windows", stored, {}, -1},
  };
  for (const Case& c : cases) {
    std::optional<WindowInfoExt> match = MatchWindow(c.stored, c.windows);
    if (c.match < 0) {
      EXPECT_FALSE(match.has_value()) << c.name;
    } else {
      ASSERT_TRUE(match.has_value()) << c.name;
      EXPECT_EQ(*match, c.windows[static_cast<std::size_t>(c.match)]) << c.name;
    }
  }
}

TEST(MapNormalizedPointTest, Table) {
  struct Case {
    const char* name;
    ClientBounds bounds;
    float nx, ny;
    ScreenPoint point;
  };
  // Centre worked through: x = 100 + 0.5 * 800 = 500 and y = 200 + 0.5 * 600 = 500. At 1.0 the
  // point is left + width, one past the last pixel.
  const Case cases[] = {
      {"centre", {100, 200, 800, 600}, 0.5f, 0.5f, {500, 500}},
      {"far corner is just outside", {100, 200, 800, 600}, 1.0f, 1.0f, {900, 800}},
      {"origin", {100, 200, 800, 600}, 0.0f, 0.0f, {100, 200}},
      {"outside is not clamped, truncation is toward zero", {0, 0, 3, 3}, -0.5f, 2.0f, {-1, 6}},
      // 0.29f * 100 is 28.99999917 in double precision but rounds to 29 in float.
      {"products are 32-bit floats", {0, 0, 100, 100}, 0.29f, 0.29f, {29, 29}},
      {"huge values saturate", {10, 10, 100, 100}, 1e30f, -1e30f, {INT32_MAX, INT32_MIN}},
  };
  for (const Case& c : cases) {
    Result<ScreenPoint> point = MapNormalizedPoint(c.bounds, c.nx, c.ny);
    ASSERT_TRUE(point.has_value()) << c.name;
    EXPECT_EQ(*point, c.point) << c.name << ": " << point->X << "," << point->Y;
  }
  // A zero width or a zero height alone is enough for the not-visible error.
  for (const ClientBounds empty : {ClientBounds{100, 200, 0, 600}, ClientBounds{100, 200, 800, 0}}) {
    Result<ScreenPoint> point = MapNormalizedPoint(empty, 0.5f, 0.5f);
    ASSERT_FALSE(point.has_value());
    EXPECT_EQ(point.error().Message(), "Window is not visible");
  }
  // A NaN fraction fails instead of yielding a point.
  EXPECT_FALSE(MapNormalizedPoint({0, 0, 10, 10}, std::nanf(""), 0.5f).has_value());
}

}  // namespace
}  // namespace quorinth::desktop
