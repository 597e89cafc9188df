#pragma once

// Reading a child's output and waiting for its end in the process tests of
// every platform, each bounded by a deadline so a fault fails the test rather
// than hanging it.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/byte_stream.h"
#include "core/process.h"
#include "support/deadline.h"

namespace quorinth::testing {

// Everything up to the end of the stream. Past the deadline the stream is
// closed, which fails the read instead of leaving it hanging.
inline Result<std::string> ReadAll(ReadStream& stream) {
  const Deadline deadline;
  std::stop_callback giveUp(deadline.Token(), [&stream] { stream.Close(); });
  std::string out;
  std::vector<std::uint8_t> buffer(4096);
  for (;;) {
    auto n = stream.Read(buffer);
    if (!n) return Fail(std::move(n.error()));
    if (*n == 0) return out;
    out.append(reinterpret_cast<const char*>(buffer.data()), *n);
  }
}

// One line of the stream, read byte by byte so nothing after it is taken;
// nullopt when the stream ends or the deadline passes first.
inline std::optional<std::string> ReadLine(ReadStream& stream) {
  const Deadline deadline;
  std::stop_callback giveUp(deadline.Token(), [&stream] { stream.Close(); });
  std::string line;
  std::uint8_t c = 0;
  while (stream.Read({&c, 1}).value_or(0) == 1) {
    if (c == '\n') return line;
    line += static_cast<char>(c);
  }
  return std::nullopt;
}

// How the child ended; the test fails when it has not ended in time.
inline Result<ExitStatus> WaitEnd(const ChildProcess& child) {
  const Deadline deadline;
  auto status = child.Wait(deadline.Token());
  if (!status) ADD_FAILURE() << "child " << child.Pid() << " did not end: " << status.error().Message();
  return status;
}

}  // namespace quorinth::testing
