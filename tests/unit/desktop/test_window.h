#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace quorinth::desktop::testing {

// The test window program (tests/fixtures) as a child process: its event lines
// are read from a pipe, so tests wait for what it reports instead of sleeping.
class TestWindow {
 public:
  explicit TestWindow(std::vector<std::string> args) {
    int toChild[2];
    int fromChild[2];
    if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], STDOUT_FILENO);
    std::vector<std::string> argv{QUORINTH_TEST_WINDOW};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (std::string& arg : argv) cargv.push_back(arg.data());
    cargv.push_back(nullptr);
    if (posix_spawn(&pid_, cargv[0], &actions, nullptr, cargv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(toChild[0]);
    ::close(fromChild[1]);
    in_ = toChild[1];
    out_ = fromChild[0];
    if (std::optional<std::string> ready = WaitLine("ready ")) {
      handle_ = std::stoull(ready->substr(6), nullptr, 16);
    }
    drained_ = seen_.size();
  }

  ~TestWindow() {
    if (in_ >= 0) ::close(in_);  // end of input closes the window and ends the program
    if (out_ >= 0) ::close(out_);
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  TestWindow(const TestWindow&) = delete;
  TestWindow& operator=(const TestWindow&) = delete;

  // The window's X id; 0 when the program did not start.
  [[nodiscard]] std::uint64_t Handle() const { return handle_; }
  [[nodiscard]] std::uint32_t PID() const { return static_cast<std::uint32_t>(pid_); }

  // Sends a command line ("sync", "focus", "close").
  void Send(const std::string& command) {
    const std::string line = command + "\n";
    [[maybe_unused]] const ssize_t n = ::write(in_, line.data(), line.size());
  }

  // The next line that starts with `prefix`; lines before it are kept in Seen().
  // nullopt when the program ended or stayed silent far longer than any test needs.
  std::optional<std::string> WaitLine(const std::string& prefix) {
    for (;;) {
      for (std::size_t end; (end = buffer_.find('\n')) != std::string::npos;) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        seen_.push_back(line);
        if (line.starts_with(prefix)) return line;
      }
      pollfd fd{out_, POLLIN, 0};
      if (::poll(&fd, 1, static_cast<int>(kSilenceLimit.count())) <= 0) return std::nullopt;
      char chunk[512];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // Every line read so far.
  [[nodiscard]] const std::vector<std::string>& Seen() const { return seen_; }

  // Waits until every event the server had for the window was reported, and
  // returns the lines reported since the last call.
  std::vector<std::string> Drain() {
    const std::size_t from = drained_;
    Send("sync");
    WaitLine("synced");
    std::vector<std::string> lines(seen_.begin() + static_cast<std::ptrdiff_t>(from), seen_.end() - 1);
    drained_ = seen_.size();
    return lines;
  }

 private:
  // A guard against a hung child, not a way to order events.
  static constexpr std::chrono::milliseconds kSilenceLimit{20000};

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::uint64_t handle_ = 0;
  std::string buffer_;
  std::vector<std::string> seen_;
  std::size_t drained_ = 0;
};

}  // namespace quorinth::desktop::testing
