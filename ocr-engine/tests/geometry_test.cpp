/*
 * Checks the geometry helpers on shapes whose answers are known: corner ordering on turned
 * rectangles given in every start and winding, polygon offsetting by distance, unclipping by area
 * and perimeter, and reading order of boxes. Turned and Box build the inputs, while Bounds and
 * ExpectNear read the outputs back. Positive angles turn clockwise on screen because y grows
 * downwards.
 */
#include "geometry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace quorinth::ocr_engine {
namespace {

constexpr float kPi = 3.14159265F;

// A w x h rectangle turned by `degrees` (positive: clockwise on screen) about
// (cx, cy), as corners top left, top right, bottom right, bottom left of its
// own frame.
Quad Turned(float cx, float cy, float w, float h, float degrees) {
  // u runs along the width and v along the height, at right angles. At 0 degrees u is (1, 0) and v
  // is (0, 1), giving corners top left, top right, bottom right, bottom left.
  const float a = degrees * kPi / 180;
  const cv::Point2f u(std::cos(a), std::sin(a));
  const cv::Point2f v(-std::sin(a), std::cos(a));
  const cv::Point2f c(cx, cy);
  return {c - u * (w / 2) - v * (h / 2), c + u * (w / 2) - v * (h / 2), c + u * (w / 2) + v * (h / 2),
          c - u * (w / 2) + v * (h / 2)};
}

cv::Rect2f Bounds(const std::vector<cv::Point2f>& points) {
  // Starts from the first point, so `points` must not be empty.
  float x0 = points[0].x, x1 = points[0].x, y0 = points[0].y, y1 = points[0].y;
  for (const cv::Point2f& p : points) {
    x0 = std::min(x0, p.x);
    x1 = std::max(x1, p.x);
    y0 = std::min(y0, p.y);
    y1 = std::max(y1, p.y);
  }
  return {x0, y0, x1 - x0, y1 - y0};
}

void ExpectNear(const Quad& got, const Quad& want, float tolerance = 1e-3F) {
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_NEAR(got[i].x, want[i].x, tolerance) << "corner " << i;
    EXPECT_NEAR(got[i].y, want[i].y, tolerance) << "corner " << i;
  }
}

TEST(OrderCornersTest, StartsTopLeftAndRunsClockwiseAlongTheText) {
  struct Case {
    std::string name;
    Quad box;
  };
  const std::vector<Case> cases = {
      {"level", Turned(50, 20, 80, 10, 0)},
      {"rising", Turned(50, 20, 80, 10, -20)},
      {"falling", Turned(50, 20, 80, 10, 20)},
      {"steep", Turned(50, 50, 80, 10, -70)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int shift = 0; shift < 4; ++shift) {
      Quad shuffled;
      // Shift rotates which corner comes first. The swap below then reverses the winding, e.g.
      // shift 0 gives corners 0, 3, 2, 1, and each input must still come back as c.box.
      for (std::size_t i = 0; i < 4; ++i) shuffled[i] = c.box[(i + static_cast<std::size_t>(shift)) % 4];
      std::swap(shuffled[1], shuffled[3]);  // anticlockwise input too
      ExpectNear(OrderCorners(shuffled), c.box);
    }
  }
}

TEST(OffsetPolygonTest, RectangleGrowsByTheDistanceOnEverySideWhateverItsWinding) {
  const std::vector<cv::Point2f> clockwise = {{10, 10}, {30, 10}, {30, 14}, {10, 14}};
  const std::vector<cv::Point2f> anticlockwise = {{10, 10}, {10, 14}, {30, 14}, {30, 10}};
  for (const auto& polygon : {clockwise, anticlockwise}) {
    const std::vector<cv::Point2f> grown = OffsetPolygon(polygon, 2);
    ASSERT_EQ(grown.size(), 4U);
    const cv::Rect2f bounds = Bounds(grown);
    // A 20 x 4 rectangle at (10, 10) grown by 2 spans (8, 8) to (32, 16). The area 24 * 8 = 192
    // also shows the corners stay square rather than being rounded off.
    EXPECT_NEAR(bounds.x, 8, 1e-4);
    EXPECT_NEAR(bounds.y, 8, 1e-4);
    EXPECT_NEAR(bounds.width, 24, 1e-4);
    EXPECT_NEAR(bounds.height, 8, 1e-4);
    EXPECT_NEAR(PolygonArea(grown), 24 * 8, 1e-3);
  }
}

TEST(OffsetPolygonTest, EveryEdgeMovesOutParallelByTheDistance) {
  // A convex pentagon with a collinear extra vertex on its base.
  const std::vector<cv::Point2f> polygon = {{0, 0}, {20, 0}, {40, 0}, {50, 30}, {10, 40}, {-5, 20}};
  // A positive distance moves every edge out and a negative one moves it in.
  for (const double distance : {3.0, -2.0}) {
    SCOPED_TRACE(distance);
    const std::vector<cv::Point2f> moved = OffsetPolygon(polygon, distance);
    ASSERT_EQ(moved.size(), polygon.size());
    for (std::size_t i = 0; i < polygon.size(); ++i) {
      const cv::Point2d a = polygon[i], b = polygon[(i + 1) % polygon.size()];
      // Both moved[i] and moved[i + 1] must lie on edge i's line shifted by the distance, so
      // vertex i of the result starts edge i, collinear vertex included.
      const cv::Point2d dir = (b - a) / cv::norm(b - a);
      for (const cv::Point2d p : {cv::Point2d(moved[i]), cv::Point2d(moved[(i + 1) % moved.size()])}) {
        // Signed distance to the original edge's line, outwards positive
        // (the pentagon winds clockwise on screen, so outside is to the left
        // of each edge in these coordinates).
        const double outward = (p - a).cross(dir);
        EXPECT_NEAR(outward, distance, 1e-3) << "edge " << i;
      }
    }
    EXPECT_EQ(PolygonArea(moved) > PolygonArea(polygon), distance > 0);
  }
}

TEST(UnclipTest, GrowsByAreaTimesRatioOverPerimeter) {
  const std::vector<cv::Point2f> rect = {{0, 0}, {100, 0}, {100, 10}, {0, 10}};
  // The distance is area * ratio / perimeter = 1000 * 1.5 / 220, about 6.82, so the width should
  // become about 113.64.
  const double distance = 100.0 * 10 * 1.5 / 220;
  const cv::Rect2f bounds = Bounds(Unclip(rect, 1.5));
  EXPECT_NEAR(bounds.width, 100 + 2 * distance, 1e-3);
  EXPECT_NEAR(bounds.height, 10 + 2 * distance, 1e-3);
}

// An axis-aligned box with corners clockwise on screen from the top left.
Quad Box(float left, float top, float width, float height) {
  return {cv::Point2f(left, top), cv::Point2f(left + width, top), cv::Point2f(left + width, top + height),
          cv::Point2f(left, top + height)};
}

TEST(ReadingOrderTest, LinesTopToBottomBoxesLeftToRight) {
  struct Case {
    std::string name;
    std::vector<Quad> boxes;
    std::vector<std::size_t> order;
  };
  // In the slanted case, boxes spanning y 14 to 34 and 8 to 28 overlap enough to share a line. In
  // the touching case, y 28 to 48 against 10 to 30 overlap by only 2 pixels and start a new line.
  const std::vector<Case> cases = {
      {"none", {}, {}},
      {"two lines given backwards",
       {Box(200, 100, 80, 20), Box(10, 100, 80, 20), Box(200, 10, 80, 20), Box(10, 10, 80, 20)},
       {3, 2, 1, 0}},
      {"a line whose right box sits higher (menu columns, slight slant)",
       {Box(10, 14, 80, 20), Box(300, 8, 80, 20), Box(10, 60, 80, 20)},
       {0, 1, 2}},
      {"a lower-right box that only touches the line is the next line",
       {Box(300, 28, 80, 20), Box(10, 10, 80, 20)},
       {1, 0}},
      {"small boxes at the middle of a tall one share its line",
       {Box(120, 40, 40, 12), Box(10, 20, 100, 50), Box(170, 42, 40, 12)},
       {1, 0, 2}},
      {"a column of boxes", {Box(10, 90, 80, 20), Box(10, 50, 80, 20), Box(10, 10, 80, 20)}, {2, 1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The result lists indices into c.boxes, not the boxes themselves.
    EXPECT_EQ(ReadingOrder(c.boxes), c.order);
  }
}

}  // namespace
}  // namespace quorinth::ocr_engine
