#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "core/error.h"
#include "networking/streaming/annexb.h"

namespace quorinth::streaming {

// NAL unit types this program looks at.
inline constexpr std::uint8_t kNalSlice = 1;
inline constexpr std::uint8_t kNalIDR = 5;
inline constexpr std::uint8_t kNalSEI = 6;
inline constexpr std::uint8_t kNalSPS = 7;
inline constexpr std::uint8_t kNalPPS = 8;
inline constexpr std::uint8_t kNalAUD = 9;

constexpr std::uint8_t NalType(std::span<const std::uint8_t> unit) {
  return unit.empty() ? 0 : static_cast<std::uint8_t>(unit[0] & 0x1f);
}

constexpr bool IsSlice(std::uint8_t type) {
  return type == kNalSlice || type == kNalIDR;
}

// Whether a slice is the first of its picture (first_mb_in_slice == 0). That
// field is the first ue(v) after the one-byte header, and ue(v) codes 0 as a
// single 1 bit, so the top bit of the second byte tells. No emulation
// prevention byte can stand there: it needs two zero bytes before it, and the
// header is never zero.
constexpr bool IsFirstSliceOfPicture(std::span<const std::uint8_t> unit) {
  return unit.size() >= 2 && (unit[1] & 0x80) != 0;
}

// Finds where pictures begin in a sequence of units: at an access unit
// delimiter, at parameter sets or SEI after a slice, or at a slice that starts
// at macroblock 0 after a slice.
class PictureBoundaries {
 public:
  // Whether `unit`, the next one in stream order, begins a new picture. The
  // first unit of a stream always does.
  bool StartsPicture(std::span<const std::uint8_t> unit);

 private:
  bool empty_ = true;       // no unit of the current picture yet
  bool sliceSeen_ = false;  // the current picture has a slice
};

// A unit with its place in time, ready to be written to the track.
struct PictureUnit {
  std::vector<std::uint8_t> Data;
  std::chrono::steady_clock::time_point Timestamp;  // shared by all units of a picture
  // Marked for the RTP marker bit: certain when the next unit was at hand, a
  // best guess (any slice) when the unit ended a burst.
  bool EndOfPicture = false;
  // Known for certain: this unit is the first of a new picture, so the one
  // before it closed the previous picture.
  bool StartsPicture = false;
};

// Gives every unit its picture's timestamp (the arrival of the picture's first
// unit) and marks each picture's last unit. Browsers decode by picture: units of
// one picture must share one RTP timestamp, and the marker tells the receiver
// the picture is complete. Stepping the clock per unit instead made parameter
// sets and second slices look like pictures of their own.
//
// Whether a unit is its picture's last is known only from the next unit, so one
// unit may be held back, but only while the next one is already at hand: a
// unit that ends a burst, or one followed by Flush (nothing more at hand), is
// written at once, marked when it is a slice. Nothing waits for the writer.
class PictureFramer {
 public:
  using Write = std::function<Status(PictureUnit)>;
  explicit PictureFramer(Write write) : write_(std::move(write)) {}

  // The next unit in stream order, which arrived at `arrival`. Writes the
  // held unit and, when it ends a burst, this one; returns the first write
  // error.
  Status Push(NalUnit unit, std::chrono::steady_clock::time_point arrival);

  // No further unit is at hand: writes the held unit.
  Status Flush();

  [[nodiscard]] bool Holding() const { return held_.has_value(); }

 private:
  Write write_;
  PictureBoundaries boundaries_;
  std::chrono::steady_clock::time_point pictureTime_{};
  std::optional<PictureUnit> held_;
};

// The next unit for `framer`: waits for input only when the framer holds no
// unit, since a held unit must never wait for the next picture. Empty when a
// unit is held and nothing more is at hand (then Flush).
Result<std::optional<NalUnit>> NextUnit(AnnexBReader& reader, const PictureFramer& framer);

}  // namespace quorinth::streaming
