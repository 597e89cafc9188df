#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/byte_stream.h"
#include "core/error.h"

namespace quorinth {

// A process id, on every platform (a pid on Linux, a Windows process id).
using ProcessId = std::uint32_t;

// This process's own id.
ProcessId CurrentProcessId();

// How a child ended: its exit code, or the signal that killed it. Windows has
// no signals: there a child we terminated ends with an exit code of our choosing.
struct ExitStatus {
  int Code = 0;    // meaningful when Signal == 0
  int Signal = 0;  // non-zero when a signal ended the child

  [[nodiscard]] bool Success() const { return Signal == 0 && Code == 0; }
  // "exit status 1", "signal: killed".
  [[nodiscard]] std::string ToString() const;
};

// The last lines a child wrote (its standard error), kept so that the line
// reporting its end can say what the child itself said. Bounded both ways: a
// child that talks for hours keeps only its last words, and one endless line
// only its start. Carriage returns end lines too (progress lines are written
// over each other with them); other control characters become '?', since the
// text ends up in our log.
class OutputTail {
 public:
  static constexpr std::size_t kMaxLines = 20;
  static constexpr std::size_t kMaxBytes = 4096;

  void Append(std::string_view bytes) {
    for (const char c : bytes) {
      if (c == '\n' || c == '\r') {
        EndLine();
        continue;
      }
      if (partial_.size() >= kMaxBytes) continue;
      const auto byte = static_cast<unsigned char>(c);
      partial_ += (byte < 0x20 && c != '\t') || byte == 0x7f ? '?' : c;
    }
    Trim();
  }

  // The kept lines, the unfinished last one included; empty lines are left out.
  [[nodiscard]] std::vector<std::string> Lines() const {
    std::vector<std::string> lines(lines_.begin(), lines_.end());
    if (!partial_.empty()) lines.push_back(partial_);
    return lines;
  }

 private:
  void EndLine() {
    if (partial_.empty()) return;
    bytes_ += partial_.size();
    lines_.push_back(std::move(partial_));
    partial_.clear();
  }
  void Trim() {
    const auto unfinished = partial_.empty() ? 0u : 1u;
    while (!lines_.empty() && (lines_.size() + unfinished > kMaxLines || bytes_ + partial_.size() > kMaxBytes)) {
      bytes_ -= lines_.front().size();
      lines_.pop_front();
    }
  }

  std::deque<std::string> lines_;
  std::size_t bytes_ = 0;  // of lines_
  std::string partial_;
};

// What the reaper learnt when a child ended.
struct ChildExit {
  ExitStatus Status;
  // Ended by our own kill (the token's or Kill()), not on its own.
  bool Killed = false;
  // Its standard error's last lines when SpawnOptions::KeepStderrTail was set.
  std::vector<std::string> StderrTail;
};

struct SpawnOptions {
  // A pipe the caller writes (WriteStdin) instead of the null device.
  bool PipeStdin = false;
  // Standard error into a pipe whose last lines are kept (OutputTail) instead
  // of /dev/null. The reaper drains it, so a chatty child never blocks on it.
  bool KeepStderrTail = false;
  // Called once on the reaper's thread when the child has ended and been
  // reaped, before Wait returns and before WaitAllChildrenReaped counts it.
  // It must not block: nothing else waits for the child meanwhile.
  std::function<void(const ChildExit&)> OnExit = nullptr;
};

namespace detail {
struct ChildState;
class ChildInput;
}  // namespace detail

// A child process: the argument vector is passed as is (no shell; on Windows
// each argument is quoted so that the child's C runtime splits it back out
// unchanged), standard output is a pipe we read, standard error goes to the
// null device (or to a kept tail, see SpawnOptions) and no other handle or
// descriptor of ours leaks into it. On Windows it has no console window and
// dies with this process.
//
// The child is killed when the token given to Spawn is cancelled, and it is
// always reaped by a reaper of its own as soon as it ends, whether or not
// anyone still holds the handle. Dropping the handle does not kill the child:
// the token is what binds its life.
class ChildProcess {
 public:
  // Starts `program` (a path; no PATH search) with `args` after argv[0]. A
  // program that cannot be started is an error naming it. A token already
  // cancelled starts nothing and fails with kCancelled.
  static Result<ChildProcess> Spawn(std::stop_token token, const std::string& program,
                                    const std::vector<std::string>& args, SpawnOptions options = {});

  ChildProcess(ChildProcess&&) noexcept;
  ChildProcess& operator=(ChildProcess&&) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  [[nodiscard]] ProcessId Pid() const;

  // The read end of the child's standard output. Read blocks until data or end
  // of stream; Close (from any thread) wakes a pending Read with kClosed.
  [[nodiscard]] std::shared_ptr<ReadStream> Stdout() const;

  // Writes all of `bytes` to the child's standard input (SpawnOptions::PipeStdin),
  // blocking while the pipe is full. A child that stopped reading is an error
  // (never a signal in this process); so is a child without an input pipe or
  // one whose input was closed (kClosed).
  Status WriteStdin(std::span<const std::uint8_t> bytes);
  // Tells the child its input ended.
  void CloseStdin();

  // Kills the child (SIGKILL; TerminateProcess on Windows) unless it has already
  // ended. Safe from any thread.
  void Kill();

  // Blocks until the child has ended, been reaped and its OnExit has run;
  // kCancelled when `token` is cancelled first (the child is not killed by that).
  Result<ExitStatus> Wait(std::stop_token token = {}) const;

 private:
  ChildProcess(std::shared_ptr<detail::ChildState> state, std::shared_ptr<ReadStream> out,
               std::unique_ptr<detail::ChildInput> in);

  // Each platform's own kinds of these (process_child.h).
  std::shared_ptr<detail::ChildState> state_;
  std::shared_ptr<ReadStream> stdout_;
  std::unique_ptr<detail::ChildInput> stdin_;

  friend struct RunAccess;
};

// Blocks until every child this process started has been reaped (tests use it
// to show that nothing is left behind); false when the token was cancelled first.
bool WaitAllChildrenReaped(std::stop_token token = {});

struct RunResult {
  std::vector<std::uint8_t> Stdout;
  ExitStatus Status;
};

// Runs `program` to its end: writes `input` to its standard input while reading
// all of its standard output at the same time (so neither pipe can fill and
// stall the child), then waits for its exit. A non-zero exit is not an error
// here: check RunResult::Status. Cancelling the token kills the child and
// fails with kCancelled once it is reaped.
Result<RunResult> Run(std::stop_token token, const std::string& program, const std::vector<std::string>& args,
                      std::span<const std::uint8_t> input = {});

}  // namespace quorinth
