#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/error.h"

namespace quorinth::networking {

// A key frame's picture cut down to what tells whether its text can have
// changed since another: grey, a quarter of each side. Two key frames of a
// window that did not change still differ by encoder noise, so the pictures'
// bytes cannot tell; this can.
class PictureThumbnail {
 public:
  // Each cell covers kCellSide x kCellSide thumbnail pixels (8x8 picture
  // pixels, about one glyph of small UI text).
  static constexpr int kScale = 4;
  static constexpr int kCellSide = 2;
  // The largest mean absolute grey difference a cell may have and still count
  // as unchanged. Measured on 720p text screens through libx264 and ffmpeg's
  // JPEG at 2-6 Mbit/s: key frames of a still screen differ by at most 7 in a
  // cell (grainy background) and 1-2 on a flat one, while one changed digit
  // of 11-20 px text gives 14 or more.
  static constexpr int kTolerance = 10;

  // The thumbnail of an encoded picture; an error for anything but a
  // readable JPEG or PNG.
  static Result<PictureThumbnail> Of(std::span<const std::uint8_t> encoded);

  // The same size, and every cell within kTolerance: the text read from one
  // holds for the other. Both must come from the same format: a JPEG and a PNG
  // are reduced by different filters. The pointer drawn into the picture counts as a change
  // (it may cover text); so does a picture of another size.
  [[nodiscard]] bool SameAs(const PictureThumbnail& other) const;

  [[nodiscard]] int Width() const { return width_; }
  [[nodiscard]] int Height() const { return height_; }

 private:
  int width_ = 0;
  int height_ = 0;
  std::vector<std::uint8_t> grey_;  // rows of width_ pixels
};

}  // namespace quorinth::networking
