// The H.264 byte stream from the encoder: cut into NAL units by the Annex B
// reader and grouped into pictures by the framer, driven the way the video task
// drives them, with the input arriving in chunks and bursts of any size.
//
// Input: the stream's bytes from the front; from the back, one byte per chunk
// plans how the stream arrives: bits 0-5 give the length (1 to 64), bit 7
// multiplies it by 1024, bit 6 ends a burst after the chunk (the writer paused).
//
// Properties: a unit is never empty, never an SEI, holds no start code and no
// trailing zero byte, and all units together are no longer than the stream;
// the framer writes every unit it was given, once, in order, with timestamps
// that never go back; the reader ends with end of stream or a format error.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "common.h"
#include "networking/streaming/annexb.h"
#include "networking/streaming/picture.h"

namespace quorinth::fuzz {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Hands out planned chunks, one per read (or the part of one that fits). Like
// a pipe, it has bytes pending within a burst and none after its last chunk;
// after the plan it reports end of stream.
class ChunkedStream : public ReadStream {
 public:
  struct Chunk {
    std::span<const std::uint8_t> bytes;
    bool endsBurst = false;
  };

  explicit ChunkedStream(std::vector<Chunk> chunks) : chunks_(std::move(chunks)) {}

  Result<std::size_t> Read(std::span<std::uint8_t> buffer) override {
    FUZZ_CHECK(!buffer.empty(), "read into an empty buffer");
    if (closed_) return Fail(kClosed, "read on closed stream");
    if (next_ == chunks_.size()) return 0;
    Chunk& chunk = chunks_[next_];
    const std::size_t n = std::min(buffer.size(), chunk.bytes.size());
    std::memcpy(buffer.data(), chunk.bytes.data(), n);
    chunk.bytes = chunk.bytes.subspan(n);
    inBurst_ = !chunk.bytes.empty() || !chunk.endsBurst;
    if (chunk.bytes.empty()) ++next_;
    return n;
  }

  bool HasPending() override { return !closed_ && inBurst_ && next_ < chunks_.size(); }
  void Close() override { closed_ = true; }

 private:
  std::vector<Chunk> chunks_;
  std::size_t next_ = 0;
  bool inBurst_ = false;
  bool closed_ = false;
};

std::vector<ChunkedStream::Chunk> Plan(std::span<const std::uint8_t> input) {
  std::vector<ChunkedStream::Chunk> chunks;
  std::size_t front = 0;
  std::size_t back = input.size();
  while (front < back) {
    const std::uint8_t control = input[--back];
    std::size_t length = (control & 0x3f) + 1u;
    if ((control & 0x80) != 0) length *= 1024;
    length = std::min(length, back - front);
    if (length == 0) break;
    chunks.push_back({input.subspan(front, length), (control & 0x40) != 0});
    front += length;
  }
  return chunks;
}

void CheckUnit(const streaming::NalUnit& unit) {
  const Bytes& d = unit.Data;
  FUZZ_CHECK(!d.empty(), "empty unit");
  FUZZ_CHECK(streaming::NalType(d) != streaming::kNalSEI, "SEI unit passed on");
  FUZZ_CHECK(d.back() != 0, "unit ends with a zero byte");
  static constexpr std::uint8_t kStartCode[] = {0, 0, 1};
  FUZZ_CHECK(std::search(d.begin(), d.end(), std::begin(kStartCode), std::end(kStartCode)) == d.end(),
             "start code inside a unit");
}

}  // namespace
}  // namespace quorinth::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorinth;
  using namespace quorinth::streaming;
  using Clock = std::chrono::steady_clock;

  auto chunks = fuzz::Plan(std::span(data, size));
  std::size_t streamBytes = 0;
  for (const auto& chunk : chunks) streamBytes += chunk.bytes.size();
  AnnexBReader reader(std::make_shared<fuzz::ChunkedStream>(std::move(chunks)));

  std::vector<fuzz::Bytes> pushed;
  std::size_t written = 0;
  Clock::time_point lastTime{};
  PictureFramer framer([&](PictureUnit unit) -> Status {
    FUZZ_CHECK(written < pushed.size() && unit.Data == pushed[written], "unit {} written out of order or twice",
               written);
    FUZZ_CHECK(unit.Timestamp >= lastTime, "timestamp went back at unit {}", written);
    lastTime = unit.Timestamp;
    ++written;
    return {};
  });

  // One arrival time per unit, a millisecond apart.
  Clock::time_point arrival{};
  std::size_t unitBytes = 0;
  for (;;) {
    // As the video task does.
    Result<std::optional<NalUnit>> next = NextUnit(reader, framer);
    if (!next) {
      (void)framer.Flush();
      const Error& error = next.error();
      FUZZ_CHECK(error.Is(kEndOfStream) || error.Message().find("start code") != std::string::npos,
                 "reader ended with {}", error.Message());
      break;
    }
    if (!*next) {
      (void)framer.Flush();
      continue;
    }
    fuzz::CheckUnit(**next);
    unitBytes += (*next)->Data.size();
    pushed.push_back((*next)->Data);
    arrival += std::chrono::milliseconds(1);
    (void)framer.Push(std::move(**next), arrival);
  }
  FUZZ_CHECK(written == pushed.size(), "{} units read, {} written", pushed.size(), written);
  FUZZ_CHECK(unitBytes <= streamBytes, "{} bytes of units from a {}-byte stream", unitBytes, streamBytes);
  return 0;
}
