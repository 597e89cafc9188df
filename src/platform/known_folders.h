#pragma once

#include <filesystem>
#include <vector>

namespace quorinth::platform {

// The user's configuration home: XDG_CONFIG_HOME when it holds an absolute path,
// otherwise the platform's default (~/.config on Linux, Local AppData on Windows).
std::filesystem::path ConfigHome();

// The system configuration folders: the absolute entries of XDG_CONFIG_DIRS
// (separated as the platform separates paths), without repeats; when none is
// left, the platform's defaults (/etc/xdg on Linux; ProgramData then Roaming
// AppData on Windows).
std::vector<std::filesystem::path> ConfigDirs();

// The user's data home: XDG_DATA_HOME when absolute, otherwise the platform's
// default (~/.local/share on Linux, Local AppData on Windows).
std::filesystem::path DataHome();

// The list separator of path variables (':' on Linux, ';' on Windows).
char PathListSeparator();

}  // namespace quorinth::platform
