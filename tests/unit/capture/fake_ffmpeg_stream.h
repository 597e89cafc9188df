#pragma once

// What the fake ffmpeg writes, unit by unit: three 64x64 pictures from x264
// (SPS, PPS, an IDR slice, two P slices), each NAL unit without its start code.

#include <cstdint>
#include <vector>

#include "unit/rtc/h264_units.h"

namespace quorinth::capture::testing {

inline std::vector<std::vector<std::uint8_t>> FakeStream() {
  namespace h264 = rtc::fixture;
  return {h264::kSPS, h264::kPPS, h264::kIDR, h264::kP1, h264::kP2};
}

}  // namespace quorinth::capture::testing
