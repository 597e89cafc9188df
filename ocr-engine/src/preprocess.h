// Image to network input: sizes and planar float blobs.
#ifndef QUORINTH_OCR_ENGINE_PREPROCESS_H
#define QUORINTH_OCR_ENGINE_PREPROCESS_H

#include <array>

#include <opencv2/core.hpp>

#include "geometry.h"

namespace quorinth::ocr_engine {

// value = pixel * scale[c] + offset[c], per BGR channel.
struct Normalisation {
  std::array<float, 3> scale;
  std::array<float, 3> offset;
};

// The detector's: ImageNet mean and deviation, applied to the channels in the
// order the image has them (BGR), as the model was trained.
Normalisation DetNormalisation();
// The classifier's and recogniser's: [0, 255] to [-1, 1].
Normalisation UnitNormalisation();

// The detector's input size for an image of `size`: the longest side scaled to
// `maxSide` (not above the image's own when `noUpscale`; maxSide <= 0 means the
// image's own), each side rounded to a multiple of 32, at least 32.
cv::Size DetInputSize(cv::Size size, int maxSide, bool noUpscale);

// Writes an 8-bit BGR image into a [3, rows, stride] planar float block at
// `dst` (top-left aligned; the rest of the block is left alone).
void WritePlanar(const cv::Mat& bgr, float* dst, int rows, int stride, const Normalisation& norm);

// A blob [1, 3, rows, cols] of `bgr` resized to cols x rows.
cv::Mat DetBlob(const cv::Mat& bgr, cv::Size inputSize);

// The upright crop of a box: a perspective warp of the quadrilateral to its
// width and height; a crop at least 1.5 times as tall as wide is turned a
// quarter anticlockwise (vertical text that reads top to bottom).
cv::Mat CropBox(const cv::Mat& bgr, const Quad& box);

// The width a crop gets at `height` pixels high, keeping its aspect ratio,
// within [1, maxWidth].
int ScaledWidth(cv::Size crop, int height, int maxWidth);

// `width` rounded up to a multiple of `bucket` (bucket <= 1: unchanged), at
// most `maxWidth` unless `width` already is.
int BucketWidth(int width, int bucket, int maxWidth);

}  // namespace quorinth::ocr_engine

#endif  // QUORINTH_OCR_ENGINE_PREPROCESS_H
