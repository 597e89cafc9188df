#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/byte_stream.h"
#include "core/error.h"

namespace quorinth::streaming {

// The input ended where a unit could end.
inline constexpr ErrorKind kEndOfStream{"end of stream"};

// One NAL unit without its start code; never empty.
struct NalUnit {
  std::vector<std::uint8_t> Data;
  // Nothing followed this unit when it was cut: the writer's burst (with
  // ffmpeg, one whole picture) ended here.
  bool EndsBurst = false;
};

// Cuts an H.264 Annex B byte stream (3- or 4-byte start codes) into NAL units,
// in stream order, dropping SEI units. A unit normally ends at the next start
// code, but waiting for that start code would hold every picture until the next
// one is encoded; so when a read burst is over and nothing more is waiting in
// the input, the bytes held form the last unit of the burst and are handed out
// at once.
//
// The stream must begin with a start code. Bytes that arrive after a burst
// ended and before the next start code belong to a unit already handed out (a
// writer that split a unit); they are dropped rather than passed on as a unit
// with a bogus header. One task reads; the input may be closed from anywhere.
class AnnexBReader {
 public:
  explicit AnnexBReader(std::shared_ptr<ReadStream> input);

  // The next unit, waiting for input as long as it takes; fails with
  // kEndOfStream at the end, or with the input's error.
  Result<NalUnit> Next();

  // The next unit if it can be had without waiting for the writer, else nullopt.
  Result<std::optional<NalUnit>> TryNext();

 private:
  enum class Mode {
    kStart,     // nothing but zeros seen so far
    kUnit,      // inside a unit that began with a start code
    kFragment,  // after a burst ended: skip to the next start code
  };

  Result<std::optional<NalUnit>> next(bool wait);
  // Where the next 00 00 01 at or after `scan_` begins, or npos.
  std::size_t findStartCode() const;
  // End of [from, to) after dropping trailing zero bytes (trailing_zero_8bits
  // and the first byte of a 4-byte start code).
  std::size_t trimZeros(std::size_t from, std::size_t to) const;
  Status readMore();

  std::shared_ptr<ReadStream> input_;
  std::vector<std::uint8_t> buf_;  // bytes [0, end_) are valid
  std::size_t end_ = 0;
  std::size_t unitStart_ = 0;  // where the bytes of the current unit begin
  std::size_t scan_ = 0;       // where the search for a start code resumes
  Mode mode_ = Mode::kStart;
  std::size_t sinceBurstEnd_ = 0;  // bytes read since the last burst ended
  bool eof_ = false;
};

}  // namespace quorinth::streaming
