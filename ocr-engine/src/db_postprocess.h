// Turns the detection network's probability map into text boxes (the DB
// post-processing): binarise, find the regions, score them, grow them back to
// the text's full extent.
#ifndef QUORINTH_OCR_ENGINE_DB_POSTPROCESS_H
#define QUORINTH_OCR_ENGINE_DB_POSTPROCESS_H

#include <vector>

#include <opencv2/core.hpp>

#include "geometry.h"

namespace quorinth::ocr_engine {

struct DbParams {
  float boxThresh = 0.3F;       // a map pixel above this is text
  float boxScoreThresh = 0.5F;  // a region's mean map value must reach this
  float unClipRatio = 1.5F;
  float minSide = 3;  // regions thinner than this (map pixels) are noise
  int maxCandidates = 1000;
};

struct DbBox {
  Quad corners;  // map coordinates, ordered by OrderCorners
  float score;   // mean map value inside the region's rectangle
};

// `map` is CV_32FC1 with values in [0, 1]. Boxes come out in map coordinates,
// in no particular order.
std::vector<DbBox> DbPostprocess(const cv::Mat& map, const DbParams& params);

// Mean of `map` inside the quadrilateral `box` (map coordinates).
float MeanInside(const cv::Mat& map, const Quad& box);

}  // namespace quorinth::ocr_engine

#endif  // QUORINTH_OCR_ENGINE_DB_POSTPROCESS_H
