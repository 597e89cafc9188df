#include "preprocess.h"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

namespace quorinth::ocr_engine {
namespace {

TEST(DetInputSizeTest, LongestSideScaledSidesInMultiplesOf32) {
  struct Case {
    cv::Size image;
    int maxSide;
    bool noUpscale;
    cv::Size input;
  };
  const Case cases[] = {
      {{1280, 720}, 1024, true, {1024, 576}},
      {{720, 1280}, 1024, true, {576, 1024}},
      {{1280, 720}, 960, true, {960, 544}},  // 540 rounds to 544
      {{640, 360}, 1024, true, {640, 352}},  // not enlarged, only rounded
      {{640, 360}, 1024, false, {1024, 576}},
      {{1280, 720}, 0, true, {1280, 736}},  // 0: the image's own size (720 rounds up)
      {{10, 5}, 1024, true, {32, 32}},      // never below one cell
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.image << " max " << c.maxSide << " noUpscale " << c.noUpscale);
    EXPECT_EQ(DetInputSize(c.image, c.maxSide, c.noUpscale), c.input);
  }
}

TEST(RecWidthTest, AspectKeptThenRoundedUpToTheBucket) {
  EXPECT_EQ(ScaledWidth({200, 24}, 48, 2560), 400);
  EXPECT_EQ(ScaledWidth({201, 24}, 48, 2560), 402);
  EXPECT_EQ(ScaledWidth({5000, 10}, 48, 2560), 2560);  // squeezed
  EXPECT_EQ(ScaledWidth({1, 100}, 48, 2560), 1);

  struct Case {
    int width;
    int bucket;
    int maxWidth;
    int bucketed;
  };
  const Case cases[] = {
      {400, 64, 2560, 448}, {448, 64, 2560, 448},   {1, 64, 2560, 64},      {400, 0, 2560, 400},
      {400, 1, 2560, 400},  {2550, 64, 2560, 2560}, {2560, 64, 2560, 2560},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << " in buckets of " << c.bucket);
    EXPECT_EQ(BucketWidth(c.width, c.bucket, c.maxWidth), c.bucketed);
  }
}

// A picture with a red mark at the start of a "line" that runs from `from`
// to `to` (the line is grey, 12 pixels thick).
cv::Mat MarkedLine(cv::Point from, cv::Point to) {
  cv::Mat image(200, 200, CV_8UC3, cv::Scalar(255, 255, 255));
  cv::line(image, from, to, cv::Scalar(128, 128, 128), 12);
  cv::circle(image, from, 5, cv::Scalar(0, 0, 255), cv::FILLED);
  return image;
}

bool RedOnTheLeft(const cv::Mat& crop) {
  const cv::Vec3b left = crop.at<cv::Vec3b>(crop.rows / 2, 3);
  const cv::Vec3b right = crop.at<cv::Vec3b>(crop.rows / 2, crop.cols - 4);
  return left[2] > 200 && left[0] < 80 && !(right[2] > 200 && right[0] < 80);
}

TEST(CropBoxTest, CropsAreUprightWithTheTextStartOnTheLeft) {
  struct Case {
    const char* name;
    cv::Point from, to;
    Quad box;  // as the detector orders it
  };
  const Case cases[] = {
      {"level", {20, 100}, {180, 100}, {cv::Point2f(14, 92), {186, 92}, {186, 108}, {14, 108}}},
      {"rising", {20, 140}, {180, 60}, {cv::Point2f(11, 135), {182, 50}, {189, 65}, {18, 150}}},
      // Read top to bottom: the box is tall and its first edge is its top.
      {"vertical", {100, 20}, {100, 180}, {cv::Point2f(92, 14), {108, 14}, {108, 186}, {92, 186}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const cv::Mat crop = CropBox(MarkedLine(c.from, c.to), OrderCorners(c.box));
    EXPECT_GT(crop.cols, 2 * crop.rows);
    EXPECT_TRUE(RedOnTheLeft(crop));
  }
}

}  // namespace
}  // namespace quorinth::ocr_engine
