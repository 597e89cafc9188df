/*
 * Windows versions of the same three file calls, over Win32 handles. Paths go to the
 * wide-character API, and failures carry GetLastError codes.
 */
#include <windows.h>

#include <algorithm>

#include "config/file_io.h"
#include "core/wide_text.h"

namespace quorinth::config::detail {
namespace {

namespace fs = std::filesystem;

bool IsDirectory(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

}  // namespace

// The folder inherits its parent's access list, as the user's AppData folders
// expect: POSIX permission bits have no meaning here.
Status MakeDirs(const fs::path& dir, unsigned mode) {
  if (IsDirectory(dir)) return {};
  // Parents are made first. The recursion stops where a path is its own parent, as a drive root
  // is.
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto parent = MakeDirs(dir.parent_path(), mode); !parent) return parent;
  }
  if (::CreateDirectoryW(dir.c_str(), nullptr)) return {};
  const DWORD err = ::GetLastError();
  // A folder that someone else made since the check still counts as success.
  if (err == ERROR_ALREADY_EXISTS && IsDirectory(dir)) return {};
  return Fail(WindowsError(err, fmt::format("mkdir {}", dir.string())));
}

Result<std::string> ReadWholeFile(const fs::path& path) {
  // Sharing read and write lets the file open while another handle, such as a writer's, has it
  // open.
  HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return Fail(WindowsError(::GetLastError(), fmt::format("open {}", path.string())));
  std::string bytes;
  char buf[8192];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(file, buf, sizeof buf, &n, nullptr)) {
      const DWORD err = ::GetLastError();
      ::CloseHandle(file);
      return Fail(WindowsError(err, fmt::format("read {}", path.string())));
    }
    // A successful read of zero bytes marks the end of the file.
    if (n == 0) break;
    bytes.append(buf, n);
  }
  ::CloseHandle(file);
  return bytes;
}

Status WriteWholeFile(const fs::path& path, const std::string& bytes) {
  // CREATE_ALWAYS truncates an existing file. Sharing reads only means another writer cannot open
  // the file until this handle closes.
  HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return Fail(WindowsError(::GetLastError(), fmt::format("open {}", path.string())));
  std::size_t written = 0;
  while (written < bytes.size()) {
    DWORD n = 0;
    // At most 1 MiB per call keeps the cast to DWORD exact for any size. A 3 MiB file takes three
    // calls, or more if a call writes less.
    const auto size = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - written, 1 << 20));
    if (!::WriteFile(file, bytes.data() + written, size, &n, nullptr)) {
      const DWORD err = ::GetLastError();
      ::CloseHandle(file);
      return Fail(WindowsError(err, fmt::format("write {}", path.string())));
    }
    written += n;
  }
  if (!::CloseHandle(file)) return Fail(WindowsError(::GetLastError(), fmt::format("close {}", path.string())));
  return {};
}

}  // namespace quorinth::config::detail
