#include "networking/streaming/annexb.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <utility>

namespace quorinth::streaming {

namespace {

constexpr std::size_t kNpos = static_cast<std::size_t>(-1);
// Large enough that a whole picture of a high-rate stream usually comes in a
// few reads; the buffer grows when a unit is larger.
constexpr std::size_t kInitialBuffer = 256 * 1024;
constexpr std::size_t kMinRead = 64 * 1024;
// ffmpeg writes its output through a 32 KiB buffer: a packet larger than that
// reaches the pipe as back-to-back writes of exactly this size, and the pipe can
// run dry between two of them. A burst whose length is a whole number of such
// chunks is therefore most likely not over yet (a packet of exactly that length
// waits one picture, which is harmless).
constexpr std::size_t kWriterChunk = 32 * 1024;

bool isSEI(std::uint8_t header) {
  return (header & 0x1f) == 6;
}

Error notAnnexB() {
  return Error("h264 stream does not begin with a start code");
}

}  // namespace

AnnexBReader::AnnexBReader(std::shared_ptr<ReadStream> input) : input_(std::move(input)), buf_(kInitialBuffer) {}

Result<NalUnit> AnnexBReader::Next() {
  auto unit = next(true);
  if (!unit) return Fail(std::move(unit.error()));
  // Waiting reads end only with a unit or an error.
  return std::move(**unit);
}

Result<std::optional<NalUnit>> AnnexBReader::TryNext() {
  return next(false);
}

Result<std::optional<NalUnit>> AnnexBReader::next(bool wait) {
  while (true) {
    if (const std::size_t p = findStartCode(); p != kNpos) {
      const std::size_t from = unitStart_;
      const std::size_t to = trimZeros(from, p);
      const Mode was = mode_;
      unitStart_ = scan_ = p + 3;
      mode_ = Mode::kUnit;
      if (was == Mode::kStart && to > from) return Fail(notAnnexB());
      if (was != Mode::kUnit || to == from || isSEI(buf_[from])) continue;
      return NalUnit{{buf_.begin() + static_cast<std::ptrdiff_t>(from), buf_.begin() + static_cast<std::ptrdiff_t>(to)},
                     false};
    }

    // No start code in what is held; a later read may complete one that
    // begins in the last two bytes.
    scan_ = std::max(unitStart_, end_ >= 2 ? end_ - 2 : 0);
    if (mode_ == Mode::kStart) {
      const std::uint8_t* held = buf_.data();
      if (std::any_of(held + unitStart_, held + end_, [](std::uint8_t b) { return b != 0; })) return Fail(notAnnexB());
    }
    // Leading zeros and the rest of a unit already handed out are not kept.
    if (mode_ != Mode::kUnit) unitStart_ = scan_;

    if (eof_) {
      if (mode_ == Mode::kStart && end_ > 0) return Fail(notAnnexB());
      const std::size_t from = unitStart_;
      const std::size_t to = trimZeros(from, end_);
      const Mode was = mode_;
      unitStart_ = scan_ = end_;
      mode_ = Mode::kFragment;
      if (was == Mode::kUnit && to > from && !isSEI(buf_[from])) {
        return NalUnit{
            {buf_.begin() + static_cast<std::ptrdiff_t>(from), buf_.begin() + static_cast<std::ptrdiff_t>(to)}, true};
      }
      return Fail(kEndOfStream, "end of stream");
    }

    // The writer's burst is over and nothing more is waiting: the unit is
    // complete (the writer sends whole pictures), so hand it out now instead
    // of holding it until the next picture's start code.
    if (mode_ == Mode::kUnit && unitStart_ < end_ && sinceBurstEnd_ % kWriterChunk != 0 && !input_->HasPending()) {
      const std::size_t from = unitStart_;
      const std::size_t to = trimZeros(from, end_);
      if (to > from) {
        // Trailing zeros stay: they may be the start of the next start code.
        unitStart_ = scan_ = to;
        mode_ = Mode::kFragment;
        sinceBurstEnd_ = 0;
        if (isSEI(buf_[from])) continue;
        return NalUnit{
            {buf_.begin() + static_cast<std::ptrdiff_t>(from), buf_.begin() + static_cast<std::ptrdiff_t>(to)}, true};
      }
    }

    if (!wait && !input_->HasPending()) return std::nullopt;
    if (auto read = readMore(); !read) return Fail(std::move(read.error()));
  }
}

std::size_t AnnexBReader::findStartCode() const {
  // Emulation prevention keeps 00 00 01 out of every unit, so the first 01
  // preceded by two zeros is a start code. Searching for the rare 01 byte keeps
  // the scan at memchr speed.
  std::size_t i = scan_ + 2;
  while (i < end_) {
    const void* hit = std::memchr(buf_.data() + i, 1, end_ - i);
    if (hit == nullptr) return kNpos;
    const auto p = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - buf_.data());
    if (buf_[p - 1] == 0 && buf_[p - 2] == 0) return p - 2;
    i = p + 1;
  }
  return kNpos;
}

std::size_t AnnexBReader::trimZeros(std::size_t from, std::size_t to) const {
  while (to > from && buf_[to - 1] == 0) --to;
  return to;
}

Status AnnexBReader::readMore() {
  if (unitStart_ == end_) {
    // Everything held was handed out: start over at the front for free.
    unitStart_ = scan_ = end_ = 0;
  } else if (buf_.size() - end_ < kMinRead) {
    if (unitStart_ > 0) {
      std::memmove(buf_.data(), buf_.data() + unitStart_, end_ - unitStart_);
      end_ -= unitStart_;
      scan_ -= unitStart_;
      unitStart_ = 0;
    }
    if (buf_.size() - end_ < kMinRead) buf_.resize(std::max(buf_.size() * 2, end_ + kMinRead));
  }
  auto n = input_->Read(std::span(buf_.data() + end_, buf_.size() - end_));
  if (!n) return Fail(std::move(n.error()));
  if (*n == 0) {
    eof_ = true;
  } else {
    end_ += *n;
    sinceBurstEnd_ += *n;
  }
  return {};
}

}  // namespace quorinth::streaming
