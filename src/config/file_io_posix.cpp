/*
 * POSIX versions of the config file's folder creation, whole-file read and in-place write. They
 * use raw descriptors opened with O_CLOEXEC and retry calls interrupted by a signal.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "config/file_io.h"

namespace quorinth::config::detail {
namespace {

namespace fs = std::filesystem;

bool IsDirectory(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);  // follows symbolic links
}

bool MakeDirsOrErrno(const fs::path& dir, mode_t mode) {
  if (IsDirectory(dir)) return true;
  // Parents are made first. The parent_path of "/" is "/", which stops the recursion at the root.
  if (dir.has_parent_path() && dir.parent_path() != dir && !MakeDirsOrErrno(dir.parent_path(), mode)) return false;
  if (::mkdir(dir.c_str(), mode) == 0) return true;
  // Another process creating the folder between the check and mkdir still counts as success; an
  // existing file that is not a folder does not.
  return errno == EEXIST && IsDirectory(dir);
}

}  // namespace

Status MakeDirs(const fs::path& dir, unsigned mode) {
  if (MakeDirsOrErrno(dir, static_cast<mode_t>(mode))) return {};
  return Fail(SystemError(errno, fmt::format("mkdir {}", dir.string())));
}

Result<std::string> ReadWholeFile(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(SystemError(errno, fmt::format("open {}", path.string())));
  std::string bytes;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved before close, which may overwrite it.
      const int err = errno;
      ::close(fd);
      return Fail(SystemError(err, fmt::format("read {}", path.string())));
    }
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

Status WriteWholeFile(const fs::path& path, const std::string& bytes) {
  // O_TRUNC empties the file before the first write, so another process reading meanwhile may see
  // it short.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(SystemError(errno, fmt::format("open {}", path.string())));
  std::size_t written = 0;
  while (written < bytes.size()) {
    // write may take fewer bytes than asked; the loop resumes after what it took.
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return Fail(SystemError(err, fmt::format("write {}", path.string())));
    }
    written += static_cast<std::size_t>(n);
  }
  // A close failure is reported because some file systems surface deferred write errors only
  // there.
  if (::close(fd) != 0) return Fail(SystemError(errno, fmt::format("close {}", path.string())));
  return {};
}

}  // namespace quorinth::config::detail
