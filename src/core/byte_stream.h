#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/error.h"

namespace quorinth {

// A readable, closable byte stream (a child's standard output, a test buffer).
// Exactly one task reads; any thread may close, also while a read is pending.
class ReadStream {
 public:
  virtual ~ReadStream() = default;

  // Blocks until at least one byte is available and returns how many were copied
  // into `buffer`; 0 means end of stream. After Close (also one that happens
  // while the read waits) it fails with kClosed.
  virtual Result<std::size_t> Read(std::span<std::uint8_t> buffer) = 0;

  // Whether bytes are waiting right now, so the next Read would not block. A
  // reader uses it to tell the end of a writer's burst from a unit cut in two.
  virtual bool HasPending() = 0;

  // Ends the stream for the reader; idempotent and thread-safe.
  virtual void Close() = 0;
};

}  // namespace quorinth
