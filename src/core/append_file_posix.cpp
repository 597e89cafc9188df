/*
 * POSIX OpenForAppend: O_APPEND makes the kernel put every write at the end, and O_CLOEXEC keeps
 * the descriptor from child processes.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/append_file.h"

namespace quorinth {

Result<std::FILE*> OpenForAppend(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return Fail(SystemError(errno, fmt::format("open {}", path.string())));
  std::FILE* file = ::fdopen(fd, "a");
  if (file == nullptr) {
    // Saved because close can change errno.
    const int err = errno;
    ::close(fd);
    return Fail(SystemError(err, fmt::format("open {}", path.string())));
  }
  return file;
}

}  // namespace quorinth
