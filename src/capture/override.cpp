/*
 * Loads an optional list of ffmpeg arguments from a JSON file beside the executable: the whole
 * file is read, then decoded as an array of strings. Every failure, from a missing file or
 * directory to a read error or bad JSON, comes back as no override.
 */
#include <fstream>
#include <sstream>

#include "capture/video.h"
#include "core/dynlib.h"
#include "core/json.h"

namespace quorinth::capture {

namespace {

constexpr const char* kOverrideFile = "ffmpeg_args.json";

}  // namespace

std::optional<std::vector<std::string>> ReadOverrideArgs(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  std::ostringstream text;
  text << file.rdbuf();
  if (file.bad()) return std::nullopt;
  // JSON null decodes to nullopt; anything but an array of strings fails.
  auto args = json::Decode<std::optional<std::vector<std::string>>>(text.str());
  // A decode failure and a JSON null both end as nullopt, so the caller cannot tell them apart.
  if (!args) return std::nullopt;
  return *args;
}

std::optional<std::vector<std::string>> getOverrideFFMPEGArgs() {
  auto dir = ExecutableDir();
  if (!dir) return std::nullopt;
  return ReadOverrideArgs((*dir / kOverrideFile).string());
}

}  // namespace quorinth::capture
