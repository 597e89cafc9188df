#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cerrno>
#include <cstdint>

#include <fmt/format.h>

#include "core/append_file.h"
#include "core/wide_text.h"

namespace quorinth {

Result<std::FILE*> OpenForAppend(const std::filesystem::path& path) {
  // Append-only access: the system itself puts every write at the current end,
  // as O_APPEND does, so other writers sharing the file never overwrite each
  // other. The handle is not inheritable (no security attributes).
  HANDLE handle = ::CreateFileW(path.c_str(), FILE_APPEND_DATA | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    return Fail(WindowsError(::GetLastError(), fmt::format("open {}", path.string())));
  }
  const int fd = ::_open_osfhandle(reinterpret_cast<std::intptr_t>(handle), _O_WRONLY | _O_APPEND | _O_BINARY);
  if (fd < 0) {
    const int err = errno;
    ::CloseHandle(handle);
    return Fail(SystemError(err, fmt::format("open {}", path.string())));
  }
  // From here the descriptor owns the handle.
  std::FILE* file = ::_fdopen(fd, "ab");
  if (file == nullptr) {
    const int err = errno;
    ::_close(fd);
    return Fail(SystemError(err, fmt::format("open {}", path.string())));
  }
  return file;
}

}  // namespace quorinth
