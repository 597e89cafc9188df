/*
 * Finds the per-user and system base directories the way the XDG spec lays them out. Home comes
 * from HOME, else the password database. The config and data homes come from their variables only
 * when those hold absolute paths, and the config search list is parsed from XDG_CONFIG_DIRS.
 * Unset, empty or relative values fall back to the spec's defaults.
 */
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "platform/known_folders.h"

namespace quorinth::platform {
namespace {

std::filesystem::path Home() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) return pw->pw_dir;
  // This is the last resort, used when HOME is unset or empty and there is no password entry.
  return "/";
}

std::filesystem::path AbsoluteFromEnv(const char* name, const std::filesystem::path& fallback) {
  const char* value = std::getenv(name);
  if (value != nullptr) {
    std::filesystem::path p(value);
    // An empty or relative value is ignored, so XDG_CONFIG_HOME="cfg" gives Home()/.config.
    if (p.is_absolute()) return p;
  }
  return fallback;
}

}  // namespace

char PathListSeparator() {
  return ':';
}

std::filesystem::path ConfigHome() {
  return AbsoluteFromEnv("XDG_CONFIG_HOME", Home() / ".config");
}

std::filesystem::path DataHome() {
  return AbsoluteFromEnv("XDG_DATA_HOME", Home() / ".local" / "share");
}

std::vector<std::filesystem::path> ConfigDirs() {
  std::vector<std::filesystem::path> dirs;
  if (const char* value = std::getenv("XDG_CONFIG_DIRS"); value != nullptr) {
    std::string list(value);
    std::size_t start = 0;
    // `<=` lets the segment after the last separator be read. For "a::/b:" the segments are "a",
    // "", "/b" and "", and only "/b" is kept. The loop stops when start passes the size.
    while (start <= list.size()) {
      std::size_t end = list.find(PathListSeparator(), start);
      if (end == std::string::npos) end = list.size();
      std::filesystem::path entry(list.substr(start, end - start));
      // A duplicate keeps only its first position, so the order of precedence is preserved.
      if (entry.is_absolute() && std::find(dirs.begin(), dirs.end(), entry) == dirs.end()) dirs.push_back(entry);
      start = end + 1;
    }
  }
  // The default applies when the variable is unset or none of its entries is absolute.
  if (dirs.empty()) dirs.emplace_back("/etc/xdg");
  return dirs;
}

}  // namespace quorinth::platform
