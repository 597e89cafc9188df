#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/byte_stream.h"
#include "core/context.h"

namespace quorinth::streaming::testing {

using Chunk = std::vector<std::uint8_t>;

// A ReadStream fed by the test: each burst is a list of chunks that one Read
// each returns. Within a burst HasPending is true, so a reader sees the chunks
// as arriving back to back; after a burst's last chunk it is false until the
// next Read, even when the next burst is already queued, so a whole script
// can be queued up front. Read waits for a burst, End or Close.
class ScriptedStream : public ReadStream {
 public:
  void Burst(std::vector<Chunk> chunks) {
    std::lock_guard lock(mu_);
    for (std::size_t i = 0; i < chunks.size(); ++i) queue_.push_back({std::move(chunks[i]), i + 1 == chunks.size()});
    cv_.notify_all();
  }

  // After the queued bursts, the stream ends.
  void End() {
    std::lock_guard lock(mu_);
    ended_ = true;
    cv_.notify_all();
  }

  Result<std::size_t> Read(std::span<std::uint8_t> buffer) override {
    std::unique_lock lock(mu_);
    if (!closed_ && !ended_ && queue_.empty()) waiting_.Set();
    cv_.wait(lock, [this] { return closed_ || ended_ || !queue_.empty(); });
    if (closed_) return Fail(kClosed, "read on closed stream");
    if (queue_.empty()) return 0;
    Piece& front = queue_.front();
    const std::size_t n = std::min(buffer.size(), front.bytes.size());
    std::memcpy(buffer.data(), front.bytes.data(), n);
    front.bytes.erase(front.bytes.begin(), front.bytes.begin() + static_cast<std::ptrdiff_t>(n));
    inBurst_ = !front.bytes.empty() || !front.endsBurst;
    if (front.bytes.empty()) queue_.pop_front();
    return n;
  }

  bool HasPending() override {
    std::lock_guard lock(mu_);
    return !closed_ && inBurst_ && !queue_.empty();
  }

  void Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  // Set once a Read has found nothing and waits.
  [[nodiscard]] const Event& Waiting() const { return waiting_; }

  [[nodiscard]] bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  struct Piece {
    Chunk bytes;
    bool endsBurst;
  };
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Piece> queue_;
  bool inBurst_ = false;
  bool ended_ = false;
  bool closed_ = false;
  Event waiting_;
};

// "00 00 01 67" -> bytes.
inline Chunk Hex(std::string_view text) {
  Chunk out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

inline std::string ToHex(std::span<const std::uint8_t> bytes) {
  return fmt::format("{:02x}", fmt::join(bytes, " "));
}

// Joins units into one chunk, each after a 4-byte start code.
inline Chunk AnnexB(const std::vector<Chunk>& units) {
  Chunk out;
  for (const Chunk& unit : units) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), unit.begin(), unit.end());
  }
  return out;
}

}  // namespace quorinth::streaming::testing
