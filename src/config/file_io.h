#pragma once

// The configuration file's system calls, one definition per platform
// (file_io_posix.cpp, file_io_win.cpp).

#include <filesystem>
#include <string>

#include "core/error.h"

namespace quorinth::config::detail {

// Creates `dir` and its missing parents, as mkdir -p would; on POSIX systems
// with the permission bits `mode` (before the umask).
Status MakeDirs(const std::filesystem::path& dir, unsigned mode);

// The whole file.
Result<std::string> ReadWholeFile(const std::filesystem::path& path);

// Writes `bytes` over the file in place (created when missing; on POSIX
// systems with the permission bits 0644 before the umask).
Status WriteWholeFile(const std::filesystem::path& path, const std::string& bytes);

}  // namespace quorinth::config::detail
