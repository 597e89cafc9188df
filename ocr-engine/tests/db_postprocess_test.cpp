/*
 * Tests DbPostprocess, which turns a detector probability map into scored quadrilateral boxes, and
 * MeanInside, which averages the map inside a quadrilateral. Each test paints regions of known
 * value into a zeroed 80 x 160 map and checks the boxes that come back: their count, scores and
 * corners under default or changed DbParams.
 */
#include "db_postprocess.h"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

namespace quorinth::ocr_engine {
namespace {

cv::Mat EmptyMap() {
  // 80 rows by 160 columns of single-channel float, values in the map's probability range.
  return cv::Mat::zeros(80, 160, CV_32FC1);
}

void FillQuad(cv::Mat& map, const std::vector<cv::Point>& corners, float value) {
  // fillPoly takes a list of polygons, so the one quadrilateral is wrapped in one.
  cv::fillPoly(map, std::vector<std::vector<cv::Point>>{corners}, cv::Scalar(value));
}

TEST(DbPostprocessTest, RegionBecomesItsRectangleGrownByTheUnclipOffset) {
  cv::Mat map = EmptyMap();
  map(cv::Rect(20, 30, 60, 10)).setTo(0.9F);  // pixels 20..79 x 30..39

  const std::vector<DbBox> boxes = DbPostprocess(map, {});
  ASSERT_EQ(boxes.size(), 1U);
  EXPECT_NEAR(boxes[0].score, 0.9F, 0.02F);
  // The contour runs through pixel centres: a 59 x 9 rectangle, grown by
  // 59 * 9 * 1.5 / 136 on every side.
  const float grow = 59.0F * 9 * 1.5F / 136;
  const Quad& q = boxes[0].corners;
  // q[0] is expected at the top-left and q[2] at the bottom-right.
  EXPECT_NEAR(q[0].x, 20 - grow, 0.05F);
  EXPECT_NEAR(q[0].y, 30 - grow, 0.05F);
  EXPECT_NEAR(q[2].x, 79 + grow, 0.05F);
  EXPECT_NEAR(q[2].y, 39 + grow, 0.05F);
}

TEST(DbPostprocessTest, DropsFaintThinAndNothing) {
  struct Case {
    const char* name;
    cv::Rect region;
    float value;
  };
  // The same 60 x 10 region fails at 0.4 on score, a 2-row band fails on thickness, and an empty
  // rectangle paints nothing at all.
  const Case cases[] = {
      {"above the map threshold but below the box score", {20, 30, 60, 10}, 0.4F},
      {"thinner than three map pixels", {20, 30, 60, 2}, 0.9F},
      {"no region at all", {0, 0, 0, 0}, 0.9F},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cv::Mat map = EmptyMap();
    map(c.region).setTo(c.value);
    EXPECT_TRUE(DbPostprocess(map, {}).empty());
  }
}

TEST(DbPostprocessTest, ThresholdsComeFromTheParameters) {
  cv::Mat map = EmptyMap();
  map(cv::Rect(20, 30, 60, 10)).setTo(0.4F);
  DbParams params;
  // Lowering only the box score limit to 0.35 lets the 0.4 region through.
  params.boxScoreThresh = 0.35F;
  EXPECT_EQ(DbPostprocess(map, params).size(), 1U);
  params.boxThresh = 0.45F;  // the region is no longer text at all
  EXPECT_TRUE(DbPostprocess(map, params).empty());
}

TEST(DbPostprocessTest, TiltedRegionKeepsItsTiltAndSeparateRegionsStaySeparate) {
  cv::Mat map = EmptyMap();
  // A band rising to the right by 1 in 4, and a level one below it.
  FillQuad(map, {{10, 40}, {90, 20}, {92, 28}, {12, 48}}, 0.8F);
  map(cv::Rect(20, 60, 100, 8)).setTo(0.8F);

  std::vector<DbBox> boxes = DbPostprocess(map, {});
  ASSERT_EQ(boxes.size(), 2U);
  // Sorting by the first corner's y puts the tilted band first, so the checks do not depend on
  // DbPostprocess's output order.
  if (boxes[0].corners[0].y > boxes[1].corners[0].y) std::swap(boxes[0], boxes[1]);
  const Quad& tilted = boxes[0].corners;
  // Rising to the right means y falls as x grows in image coordinates, so the expected slope is
  // -1/4.
  const float slope = (tilted[1].y - tilted[0].y) / (tilted[1].x - tilted[0].x);
  EXPECT_NEAR(slope, -0.25F, 0.03F);
  const Quad& level = boxes[1].corners;
  EXPECT_NEAR(level[0].y, level[1].y, 0.01F);
}

TEST(MeanInsideTest, AveragesOnlyInsideTheQuadrilateral) {
  cv::Mat map = EmptyMap();
  // Columns 0 to 79 are 1 and columns 80 to 159 are 0.
  map(cv::Rect(0, 0, 80, 80)).setTo(1.0F);  // left half 1, right half 0
  EXPECT_NEAR(MeanInside(map, {cv::Point2f(10, 10), {49, 10}, {49, 29}, {10, 29}}), 1.0F, 1e-6F);
  // Columns 60 to 99 split into 20 columns of 1 (60 to 79) and 20 columns of 0 (80 to 99), hence
  // 0.5.
  EXPECT_NEAR(MeanInside(map, {cv::Point2f(60, 10), {99, 10}, {99, 29}, {60, 29}}), 0.5F, 1e-6F);
  // Partly outside the map: only the part inside counts.
  EXPECT_NEAR(MeanInside(map, {cv::Point2f(-20, -20), {40, -20}, {40, 40}, {-20, 40}}), 1.0F, 1e-6F);
}

}  // namespace
}  // namespace quorinth::ocr_engine
