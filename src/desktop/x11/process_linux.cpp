// Processes on Linux: the /proc entry of a process, held open, is its handle.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>
#include <string_view>

#include "desktop/catalogue.h"

namespace quorinth::desktop {

// A negative native_ marks a handle that owns nothing, such as one moved from, so it closes
// nothing.
ProcessHandle::~ProcessHandle() {
  if (native_ >= 0) ::close(static_cast<int>(native_));
}

// The source is left at -1 so only one of the two handles ever closes the descriptor.
ProcessHandle::ProcessHandle(ProcessHandle&& other) noexcept : native_(other.native_) { other.native_ = -1; }

ProcessHandle& ProcessHandle::operator=(ProcessHandle&& other) noexcept {
  if (this != &other) {
    // The descriptor already held is closed before the other's is taken, or it would leak.
    if (native_ >= 0) ::close(static_cast<int>(native_));
    native_ = other.native_;
    other.native_ = -1;
  }
  return *this;
}

Result<ProcessHandle> ProcessHandle::Open(std::uint32_t pid) {
  // Pid 0 is refused with its own message before /proc is touched.
  if (pid == 0) return Fail(Errorf("could not open process 0: no such process"));
  const std::string path = "/proc/" + std::to_string(pid);
  // O_DIRECTORY makes the open fail unless the path is a directory; the descriptor then anchors
  // the *at calls below, which read files of this one process.
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(SystemError(errno, fmt::format("could not open process {}", pid)));
  return ProcessHandle(fd);
}

Result<std::string> GetProcessExe(const ProcessHandle& process) {
  std::string path(256, '\0');
  for (;;) {
    // readlinkat neither adds a NUL nor reports truncation, so a result that fills the whole
    // buffer may be cut short: a 256-byte answer retries with 512 bytes.
    const ssize_t n = ::readlinkat(static_cast<int>(process.Native()), "exe", path.data(), path.size());
    if (n < 0) return Fail(SystemError(errno, "could not read the process's executable path"));
    if (static_cast<std::size_t>(n) < path.size()) {
      path.resize(static_cast<std::size_t>(n));
      return path;
    }
    path.resize(path.size() * 2);  // possibly cut short: try again with more room
  }
}

Result<bool> IsProcessElevated(const ProcessHandle& process) {
  const int fd = ::openat(static_cast<int>(process.Native()), "status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(SystemError(errno, "could not read the process's status"));
  std::string status;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return Fail(SystemError(err, "could not read the process's status"));
    }
    if (n == 0) break;
    status.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // "Uid:\t<real>\t<effective>\t<saved>\t<filesystem>": elevated means running as root.
  const std::size_t line = status.find("\nUid:");
  // The leading newline in the search ties the match to the start of a line.
  if (line == std::string::npos) return Fail(Errorf("the process's status has no Uid line"));
  std::string_view rest = std::string_view(status).substr(line + 5);
  unsigned long ids[2] = {};
  // Only the real and effective ids are parsed, each after skipping tabs and spaces; a missing
  // number makes from_chars fail.
  for (unsigned long& id : ids) {
    while (!rest.empty() && (rest.front() == '\t' || rest.front() == ' ')) rest.remove_prefix(1);
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), id);
    if (ec != std::errc()) return Fail(Errorf("the process's status has an unreadable Uid line"));
    rest.remove_prefix(static_cast<std::size_t>(end - rest.data()));
  }
  // Elevated means an effective uid of 0: "Uid: 1000 0 0 0" gives true, "Uid: 0 1000 1000 1000"
  // gives false.
  return ids[1] == 0;
}

}  // namespace quorinth::desktop
