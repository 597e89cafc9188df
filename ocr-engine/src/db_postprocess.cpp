/*
 * Turns a float probability map into scored text boxes: threshold it into a bitmap, trace
 * contours, fit a minimum-area rectangle to each, score the rectangle by the map's mean inside it,
 * then enlarge it with Unclip and refit. MeanInside is the scoring helper; it masks only the
 * rectangle's bounding box, clamped to the map, instead of the whole map. Candidates are rejected
 * at three points: too thin, too low a score, or too thin after growing.
 */
#include "db_postprocess.h"

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

namespace quorinth::ocr_engine {

float MeanInside(const cv::Mat& map, const Quad& box) {
  float minX = box[0].x, maxX = box[0].x, minY = box[0].y, maxY = box[0].y;
  for (const cv::Point2f& p : box) {
    minX = std::min(minX, p.x);
    maxX = std::max(maxX, p.x);
    minY = std::min(minY, p.y);
    maxY = std::max(maxY, p.y);
  }
  // Clamping keeps the ROI inside the map even when corners fall outside it, and the ROI is at
  // least 1 × 1.
  const int x0 = std::clamp(static_cast<int>(std::floor(minX)), 0, map.cols - 1);
  const int x1 = std::clamp(static_cast<int>(std::ceil(maxX)), 0, map.cols - 1);
  const int y0 = std::clamp(static_cast<int>(std::floor(minY)), 0, map.rows - 1);
  const int y1 = std::clamp(static_cast<int>(std::ceil(maxY)), 0, map.rows - 1);
  const cv::Rect roi(x0, y0, x1 - x0 + 1, y1 - y0 + 1);

  cv::Mat mask = cv::Mat::zeros(roi.size(), CV_8UC1);
  std::vector<cv::Point> polygon;
  for (const cv::Point2f& p : box) {
    // Vertices are shifted into ROI coordinates; after rounding they can lie on or past the ROI
    // edge, and fillPoly clips whatever falls outside.
    polygon.emplace_back(static_cast<int>(std::lround(p.x)) - x0, static_cast<int>(std::lround(p.y)) - y0);
  }
  cv::fillPoly(mask, std::vector<std::vector<cv::Point>>{polygon}, cv::Scalar(1));
  // Only pixels the filled polygon covers count toward the mean, not the whole axis-aligned ROI.
  return static_cast<float>(cv::mean(map(roi), mask)[0]);
}

std::vector<DbBox> DbPostprocess(const cv::Mat& map, const DbParams& params) {
  CV_Assert(map.type() == CV_32FC1);
  // The comparison gives an 8-bit mask, 255 where the map exceeds boxThresh and 0 elsewhere, which
  // is what findContours takes.
  cv::Mat bitmap = map > params.boxThresh;

  std::vector<std::vector<cv::Point>> contours;
  cv::findContours(bitmap, contours, cv::RETR_LIST, cv::CHAIN_APPROX_SIMPLE);

  std::vector<DbBox> boxes;
  // A negative maxCandidates acts as 0; contours past the limit are skipped in the order
  // findContours returned them.
  const std::size_t count = std::min(contours.size(), static_cast<std::size_t>(std::max(params.maxCandidates, 0)));
  for (std::size_t i = 0; i < count; ++i) {
    const cv::RotatedRect rect = cv::minAreaRect(contours[i]);
    // This is checked before scoring, so thin regions skip the costlier masked mean.
    if (std::min(rect.size.width, rect.size.height) < params.minSide) continue;
    const Quad corners = RectCorners(rect);
    const float score = MeanInside(map, corners);
    if (score < params.boxScoreThresh) continue;

    // The network marks a shrunken core of each text region; grow the
    // rectangle by the offset its training shrank it by.
    const std::vector<cv::Point2f> grown = Unclip({corners.begin(), corners.end()}, params.unClipRatio);
    const cv::RotatedRect grownRect = cv::minAreaRect(grown);
    // The grown box must clear minSide by 2 map pixels, a stricter test than the one before
    // growing.
    if (std::min(grownRect.size.width, grownRect.size.height) < params.minSide + 2) continue;
    boxes.push_back({RectCorners(grownRect), score});
  }
  return boxes;
}

}  // namespace quorinth::ocr_engine
