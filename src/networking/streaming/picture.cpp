/*
 * Marks picture boundaries and gives each NAL unit its picture's timestamp and end marker. Push
 * asks PictureBoundaries whether the unit starts a picture, which settles the held unit's
 * EndOfPicture, then holds the new unit unless it ends a burst. Flush writes the held unit,
 * guessing "slice ends picture". NextUnit avoids waiting while a unit is held, so its empty result
 * tells the caller to Flush.
 */
#include "networking/streaming/picture.h"

#include <utility>

namespace quorinth::streaming {

bool PictureBoundaries::StartsPicture(std::span<const std::uint8_t> unit) {
  const std::uint8_t type = NalType(unit);
  bool starts = empty_;
  if (type == kNalAUD) {
    starts = true;
  } else if (type == kNalSPS || type == kNalPPS || type == kNalSEI) {
    starts = starts || sliceSeen_;
  } else if (IsSlice(type)) {
    starts = starts || (sliceSeen_ && IsFirstSliceOfPicture(unit));
  }
  if (starts) sliceSeen_ = false;
  empty_ = false;
  if (IsSlice(type)) sliceSeen_ = true;
  return starts;
}

Status PictureFramer::Push(NalUnit unit, std::chrono::steady_clock::time_point arrival) {
  const bool starts = boundaries_.StartsPicture(unit.Data);
  // pictureTime_ moves only at a boundary, so every later unit up to the next boundary gets this
  // same arrival time.
  if (starts) pictureTime_ = arrival;
  if (held_) {
    held_->EndOfPicture = starts;
    PictureUnit held = std::move(*held_);
    held_.reset();
    if (auto written = write_(std::move(held)); !written) return written;
  }
  const bool slice = IsSlice(NalType(unit.Data));
  PictureUnit current{std::move(unit.Data), pictureTime_, false, starts};
  if (unit.EndsBurst) {
    current.EndOfPicture = slice;
    return write_(std::move(current));
  }
  held_ = std::move(current);
  return {};
}

Status PictureFramer::Flush() {
  if (!held_) return {};
  held_->EndOfPicture = IsSlice(NalType(held_->Data));
  PictureUnit held = std::move(*held_);
  held_.reset();
  return write_(std::move(held));
}

Result<std::optional<NalUnit>> NextUnit(AnnexBReader& reader, const PictureFramer& framer) {
  if (framer.Holding()) return reader.TryNext();
  auto unit = reader.Next();
  if (!unit) return Fail(std::move(unit.error()));
  return std::optional<NalUnit>(*std::move(unit));
}

}  // namespace quorinth::streaming
