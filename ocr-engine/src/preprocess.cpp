/*
 * Turns an 8-bit BGR picture into float network input. DetInputSize picks the detector's input
 * size, and DetBlob resizes the picture to it and fills a [1, 3, H, W] blob through WritePlanar
 * with the detector's normalisation. CropBox, ScaledWidth and BucketWidth cut out text boxes and
 * size them. In this file WritePlanar is where bytes become floats, as pixel * scale + offset per
 * channel.
 */
#include "preprocess.h"

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

namespace quorinth::ocr_engine {

Normalisation DetNormalisation() {
  constexpr std::array<float, 3> kMean{0.485F, 0.456F, 0.406F};
  constexpr std::array<float, 3> kStd{0.229F, 0.224F, 0.225F};
  Normalisation n{};
  for (std::size_t c = 0; c < 3; ++c) {
    // Folding 1/255 and the mean into one multiply-add gives (p / 255 - mean) / std. For blue,
    // scale = 1 / (255 * 0.229) ≈ 0.01712 and offset = -0.485 / 0.229 ≈ -2.118.
    n.scale[c] = 1.0F / (255.0F * kStd[c]);
    n.offset[c] = -kMean[c] / kStd[c];
  }
  return n;
}

Normalisation UnitNormalisation() {
  // p * 2/255 - 1 maps 0 to -1 and 255 to 1.
  return {{2.0F / 255, 2.0F / 255, 2.0F / 255}, {-1.0F, -1.0F, -1.0F}};
}

cv::Size DetInputSize(cv::Size size, int maxSide, bool noUpscale) {
  const int longest = std::max(size.width, size.height);
  if (longest <= 0) return {32, 32};
  // Example: a 1000 x 600 image with maxSide 960 scales by 0.96 to 960 x 576. With noUpscale and
  // maxSide 2000 the scale stays 1.
  if (maxSide <= 0 || (noUpscale && maxSide > longest)) maxSide = longest;
  const double scale = static_cast<double>(maxSide) / longest;
  // This rounds to the nearest multiple of 32, not up. At scale 1 a side of 50 gives
  // lround(1.5625) = 2, which is 64. A side of 10 gives 0, which is raised to 32.
  auto round32 = [scale](int side) { return std::max(32, static_cast<int>(std::lround(side * scale / 32)) * 32); };
  return {round32(size.width), round32(size.height)};
}

void WritePlanar(const cv::Mat& bgr, float* dst, int rows, int stride, const Normalisation& norm) {
  CV_Assert(bgr.type() == CV_8UC3 && bgr.rows <= rows && bgr.cols <= stride);
  // Each channel plane is rows * stride floats, so the B, G and R values of one pixel sit one
  // plane apart. Floats beyond bgr's own rows and columns are never written.
  const std::ptrdiff_t plane = static_cast<std::ptrdiff_t>(rows) * stride;
  for (int y = 0; y < bgr.rows; ++y) {
    const uchar* src = bgr.ptr<uchar>(y);
    float* b = dst + static_cast<std::ptrdiff_t>(y) * stride;
    float* g = b + plane;
    float* r = g + plane;
    // The source row holds interleaved B, G, R bytes, so x reads bytes 3x to 3x + 2. Rows are
    // fetched one by one with ptr, so a padded Mat is read correctly.
    for (std::ptrdiff_t x = 0; x < bgr.cols; ++x) {
      b[x] = static_cast<float>(src[3 * x]) * norm.scale[0] + norm.offset[0];
      g[x] = static_cast<float>(src[3 * x + 1]) * norm.scale[1] + norm.offset[1];
      r[x] = static_cast<float>(src[3 * x + 2]) * norm.scale[2] + norm.offset[2];
    }
  }
}

cv::Mat DetBlob(const cv::Mat& bgr, cv::Size inputSize) {
  cv::Mat resized;
  cv::resize(bgr, resized, inputSize, 0, 0, cv::INTER_LINEAR);
  const int dims[] = {1, 3, inputSize.height, inputSize.width};
  cv::Mat blob(4, dims, CV_32F);
  WritePlanar(resized, blob.ptr<float>(), inputSize.height, inputSize.width, DetNormalisation());
  return blob;
}

cv::Mat CropBox(const cv::Mat& bgr, const Quad& box) {
  const cv::Size2f size = CropSize(box);
  // Rounding a degenerate box can give 0; at least 1 keeps the warp's target rectangle valid.
  const int width = std::max(1, static_cast<int>(std::lround(size.width)));
  const int height = std::max(1, static_cast<int>(std::lround(size.height)));
  const cv::Point2f target[4] = {{0, 0},
                                 {static_cast<float>(width), 0},
                                 {static_cast<float>(width), static_cast<float>(height)},
                                 {0, static_cast<float>(height)}};
  // box[0] lands on the crop's top-left, box[1] on its top-right, box[2] on its bottom-right and
  // box[3] on its bottom-left.
  const cv::Mat transform = cv::getPerspectiveTransform(box.data(), target);
  cv::Mat crop;
  // BORDER_REPLICATE gives crop pixels that map to points outside the image the values of the
  // image's edge.
  cv::warpPerspective(bgr, crop, transform, {width, height}, cv::INTER_CUBIC, cv::BORDER_REPLICATE);
  // Example: a crop 20 wide and 29 high stays as it is (29 < 30). One 20 wide and 30 high is
  // turned into a crop 30 wide and 20 high.
  if (height < 1.5 * width) return crop;
  cv::Mat turned;
  cv::rotate(crop, turned, cv::ROTATE_90_COUNTERCLOCKWISE);
  return turned;
}

int ScaledWidth(cv::Size crop, int height, int maxWidth) {
  if (crop.height <= 0) return 1;
  // Example: a 100 x 20 crop at height 48 gives ceil(240) = 240.
  const int width = static_cast<int>(std::ceil(static_cast<double>(crop.width) * height / crop.height));
  // max(1, maxWidth) keeps the upper bound at or above the lower one, so a maxWidth of 0 yields 1.
  return std::clamp(width, 1, std::max(1, maxWidth));
}

int BucketWidth(int width, int bucket, int maxWidth) {
  if (bucket <= 1) return width;
  // Example: width 250 with bucket 64 rounds to 256. With maxWidth 240, min gives 240, then max
  // gives back 250, so a width already past the limit is kept.
  const int rounded = (width + bucket - 1) / bucket * bucket;
  return std::max(width, std::min(rounded, maxWidth));
}

}  // namespace quorinth::ocr_engine
