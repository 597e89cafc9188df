#include "networking/picture_change.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <exception>
#include <limits>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

namespace quorinth::networking {

namespace {

static_assert(PictureThumbnail::kScale == 4, "the decode flag below is the quarter-size one");

constexpr std::array<std::uint8_t, 3> kJPEGStart = {0xFF, 0xD8, 0xFF};
constexpr std::array<std::uint8_t, 8> kPNGStart = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

// Only the formats a snapshot comes in reach the decoder: left to guess,
// OpenCV offers bytes it does not know to every codec it was built with,
// GDAL's among them.
bool StartsWith(std::span<const std::uint8_t> bytes, std::span<const std::uint8_t> start) {
  return bytes.size() >= start.size() && std::equal(start.begin(), start.end(), bytes.begin());
}

}  // namespace

Result<PictureThumbnail> PictureThumbnail::Of(std::span<const std::uint8_t> encoded) {
  if (!StartsWith(encoded, kJPEGStart) && !StartsWith(encoded, kPNGStart)) return Fail("not a JPEG or PNG picture");
  if (encoded.size() > std::size_t{std::numeric_limits<int>::max()}) return Fail("not a picture: too large");
  cv::Mat grey;
  try {
    // A JPEG decoder produces the quarter size directly from the DCT
    // coefficients (no full-size picture is ever made), so this costs a few
    // milliseconds against the second or more the recogniser takes.
    grey =
        cv::imdecode(cv::_InputArray(encoded.data(), static_cast<int>(encoded.size())), cv::IMREAD_REDUCED_GRAYSCALE_4);
  } catch (const std::exception& e) {
    return Fail(Errorf("not a picture: {}", e.what()));
  }
  if (grey.empty()) return Fail("not a picture");
  if (grey.type() != CV_8UC1) return Fail(Errorf("unexpected thumbnail type {}", grey.type()));

  PictureThumbnail thumbnail;
  thumbnail.width_ = grey.cols;
  thumbnail.height_ = grey.rows;
  thumbnail.grey_.resize(static_cast<std::size_t>(grey.cols) * static_cast<std::size_t>(grey.rows));
  for (int y = 0; y < grey.rows; ++y) {
    const std::uint8_t* row = grey.ptr<std::uint8_t>(y);
    std::copy(row, row + grey.cols, thumbnail.grey_.begin() + static_cast<std::ptrdiff_t>(y) * grey.cols);
  }
  return thumbnail;
}

bool PictureThumbnail::SameAs(const PictureThumbnail& other) const {
  if (width_ != other.width_ || height_ != other.height_) return false;
  // The mean of each cell's differences, not the difference of its means: a
  // glyph replaced by another of about as much ink keeps the cell's mean grey
  // but not its pixels.
  for (int top = 0; top < height_; top += kCellSide) {
    const int bottom = std::min(top + kCellSide, height_);
    for (int left = 0; left < width_; left += kCellSide) {
      const int right = std::min(left + kCellSide, width_);
      int sum = 0;
      for (int y = top; y < bottom; ++y) {
        const std::size_t row = static_cast<std::size_t>(y) * static_cast<std::size_t>(width_);
        for (int x = left; x < right; ++x) {
          sum += std::abs(int{grey_[row + static_cast<std::size_t>(x)]} -
                          int{other.grey_[row + static_cast<std::size_t>(x)]});
        }
      }
      const int pixels = (bottom - top) * (right - left);
      if (sum > kTolerance * pixels) return false;
    }
  }
  return true;
}

}  // namespace quorinth::networking
