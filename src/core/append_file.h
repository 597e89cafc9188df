#pragma once

#include <cstdio>
#include <filesystem>

#include "core/error.h"

namespace quorinth {

// Opens `path` for appending, creating it when missing (POSIX: mode 0666
// before the umask), as a C stream the caller closes with fclose. Every write
// lands at the end of the file, whatever else writes to it; others may read
// and write the file meanwhile. The folder must exist. The handle is not inherited by
// child processes.
Result<std::FILE*> OpenForAppend(const std::filesystem::path& path);

}  // namespace quorinth
