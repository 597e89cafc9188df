#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "desktop/window_info.h"

namespace quorinth::config {

enum class VideoEncoder : std::int64_t { Libx264 = 0, NVENC = 1, AMF = 2 };

// Settings of the window capture. A default-constructed value holds the defaults.
struct VideoCaptureOptions {
  VideoEncoder Encoder = VideoEncoder::Libx264;
  std::int64_t FrameRate = 60;
  std::int64_t DisplayBorder = 1;  // 1 on, 0 off
  std::int64_t CaptureCursor = 0;  // 1 the cursor is part of the picture
  std::int64_t MaxDimension = 1280;
  std::string BitRate = "3M";  // FFmpeg rate notation, passed on as written
  std::string BufSize = "4.5M";

  bool operator==(const VideoCaptureOptions&) const = default;
};

// What the program keeps between runs. A default-constructed value is the
// defaults configuration.
struct Config {
  std::optional<desktop::WindowInfo> LastUsedWindow;
  config::VideoCaptureOptions VideoCaptureOptions;

  bool operator==(const Config&) const = default;
};

// The config file's path, "quorinth-host/config.json" under the first base folder
// whose "quorinth-host" folder exists or can be created (0700). Creates the folder.
Result<std::filesystem::path> ConfigFilePath();

// The configuration the file's bytes hold: the defaults for an empty file, and
// the defaults in place of missing or zero capture options. Fails when the
// bytes are not JSON or do not fit a Config.
Result<Config> ParseConfig(std::string_view bytes);

// Reads the file anew. The Config is always usable: the defaults when the file is
// missing or empty, and the defaults in full beside the error when it is unusable.
std::pair<Config, std::optional<Error>> LoadConfig();

// Replaces the whole file with `config`.
Status SaveConfig(Config config);

// Loads, lets `change` edit the record, and saves, with no other load-change-save
// or save of this process in between, so concurrent writers never lose each
// other's change. A load error leaves the defaults for `change` to edit, as a
// plain load would.
Status UpdateConfig(const std::function<void(Config&)>& change);

}  // namespace quorinth::config

namespace quorinth::json {

template <>
struct Record<config::VideoCaptureOptions> {
  using T = config::VideoCaptureOptions;
  static constexpr auto fields =
      std::make_tuple(F("encoder", &T::Encoder), F("frameRate", &T::FrameRate), F("displayBorder", &T::DisplayBorder),
                      F("captureCursor", &T::CaptureCursor), F("maxDimension", &T::MaxDimension),
                      F("bitRate", &T::BitRate), F("bufSize", &T::BufSize));
};

template <>
struct Record<config::Config> {
  static constexpr auto fields = std::make_tuple(F("lastUsedWindow", &config::Config::LastUsedWindow),
                                                 F("videoCaptureOptions", &config::Config::VideoCaptureOptions));
};

}  // namespace quorinth::json
