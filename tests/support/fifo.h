#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "support/deadline.h"

namespace quorinth::testing {

// A named pipe in a folder of its own, through which a child tells the test
// that it has started: the child writes a line into Path(). A child of the
// process layer reaches no pipe of ours but its standard ones, and those may be
// taken (by Run, for one), so it is given this path instead.
class LineFifo {
 public:
  LineFifo() {
    std::string folder = (std::filesystem::temp_directory_path() / "quorinth-fifo-XXXXXX").string();
    if (::mkdtemp(folder.data()) == nullptr) return;
    folder_ = folder;
    path_ = folder + "/started";
    if (::mkfifo(path_.c_str(), 0600) != 0) return;
    // Not blocking: opening waits for no writer, and a child's open for
    // writing succeeds at once because this reader exists.
    fd_ = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  }
  ~LineFifo() {
    if (fd_ >= 0) ::close(fd_);
    if (!folder_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(folder_, ignored);
    }
  }
  LineFifo(const LineFifo&) = delete;
  LineFifo& operator=(const LineFifo&) = delete;

  [[nodiscard]] bool Ready() const { return fd_ >= 0; }
  [[nodiscard]] const std::string& Path() const { return path_; }

  // The first line written (without its line break), or nullopt when no whole
  // line came within `limit`.
  std::optional<std::string> ReadLine(std::chrono::milliseconds limit = kGenerousWait) {
    const auto end = std::chrono::steady_clock::now() + limit;
    std::string line;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd fd{fd_, POLLIN, 0};
      const int ready = ::poll(&fd, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return std::nullopt;
      char c = 0;
      const ssize_t n = ::read(fd_, &c, 1);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) return std::nullopt;  // the writer went without a whole line
      if (c == '\n') return line;
      line += c;
    }
  }

 private:
  std::string folder_;
  std::string path_;
  int fd_ = -1;
};

}  // namespace quorinth::testing
