/*
 * Loads and saves the program's JSON configuration. Each public call takes StoreMutex, then uses
 * LoadLocked or SaveLocked, which resolve the path through ConfigFilePath anew each time.
 * UpdateConfig holds the lock across its load, change and save. ParseConfig fills missing capture
 * options from the defaults through ZeroConfig and MergeDefaults.
 */
#include "config/config.h"

#include <mutex>

#include "config/file_io.h"
#include "platform/known_folders.h"

namespace quorinth::config {
namespace {

namespace fs = std::filesystem;

constexpr const char* kAppFolder = "quorinth-host";
constexpr const char* kFileName = "config.json";

// Serialises every access of this process to the file: writes are in place, so a
// reader must not see half a write and two writers must not interleave.
std::recursive_mutex& StoreMutex() {
  // Being recursive, it may be locked again by the thread that already holds it.
  static std::recursive_mutex mu;
  return mu;
}

bool IsDirectory(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);  // follows symbolic links
}

Config ZeroConfig() {
  Config zero;
  // Every capture field starts at zero or empty, so a field the file leaves out is still zero
  // afterwards and MergeDefaults can tell it from a set value.
  zero.VideoCaptureOptions = VideoCaptureOptions{VideoEncoder::Libx264, 0, 0, 0, 0, "", ""};
  return zero;
}

void MergeDefaults(VideoCaptureOptions& options) {
  // Only these four fields are filled. DisplayBorder and CaptureCursor keep what parsing left, so
  // a file without displayBorder yields 0, not 1. E.g. {"videoCaptureOptions":{"frameRate":30}}
  // gives 30, 1280, "3M" and "4.5M".
  const VideoCaptureOptions defaults;
  if (options.FrameRate == 0) options.FrameRate = defaults.FrameRate;
  if (options.MaxDimension == 0) options.MaxDimension = defaults.MaxDimension;
  if (options.BitRate.empty()) options.BitRate = defaults.BitRate;
  if (options.BufSize.empty()) options.BufSize = defaults.BufSize;
}

std::pair<Config, std::optional<Error>> LoadLocked() {
  auto path = ConfigFilePath();
  if (!path) return {Config{}, Wrap(path.error(), "could not resolve path for config file")};

  std::error_code ec;
  const auto status = fs::status(*path, ec);
  // A missing file is no error and gives the defaults. Any other status error falls through to the
  // read, which reports it.
  if (status.type() == fs::file_type::not_found) return {Config{}, std::nullopt};

  auto bytesRead = detail::ReadWholeFile(*path);
  if (!bytesRead) return {Config{}, Wrap(bytesRead.error(), "could not read the configuration file")};
  auto config = ParseConfig(*bytesRead);
  if (!config) return {Config{}, std::move(config.error())};
  return {*std::move(config), std::nullopt};
}

Status SaveLocked(const Config& config) {
  auto path = ConfigFilePath();
  if (!path) return Fail(Wrap(path.error(), "could not initialize the config store"));
  const std::string bytes = json::Encode(config, json::Style::Indented);
  const auto dir = path->parent_path();
  // ConfigFilePath returns only once the folder exists, so this has work to do only if the folder
  // was removed since.
  if (auto made = detail::MakeDirs(dir, 0777); !made) {
    return Fail(Wrap(std::move(made.error()), "could not create config directory"));
  }
  if (auto st = detail::WriteWholeFile(*path, bytes); !st) return Fail(Wrap(st.error(), "could not write config file"));
  return {};
}

}  // namespace

Result<Config> ParseConfig(std::string_view bytes) {
  // An empty file skips JSON parsing and yields the full defaults.
  if (bytes.empty()) return Config{};
  auto parsed = json::Parse(bytes);
  if (!parsed) return Fail(Wrap(parsed.error(), "configuration file does not have a valid format"));
  Config config = ZeroConfig();
  if (auto st = json::FromValue(*parsed, config); !st) {
    return Fail(Wrap(st.error(), "configuration file does not have a valid format"));
  }
  MergeDefaults(config.VideoCaptureOptions);
  return config;
}

Result<fs::path> ConfigFilePath() {
  std::vector<fs::path> bases{platform::ConfigHome()};
  for (auto& dir : platform::ConfigDirs()) bases.push_back(std::move(dir));

  std::vector<std::string> tried;
  for (const auto& base : bases) {
    const fs::path dir = base / kAppFolder;
    // The first base whose folder exists or can be created wins; only the failures are listed in
    // the error.
    if (IsDirectory(dir) || detail::MakeDirs(dir, 0700)) return dir / kFileName;
    tried.push_back(dir.string());
  }
  return Fail(Errorf("could not create any of the following paths: [{}]", fmt::join(tried, " ")));
}

std::pair<Config, std::optional<Error>> LoadConfig() {
  std::lock_guard lock(StoreMutex());
  return LoadLocked();
}

Status SaveConfig(Config config) {
  std::lock_guard lock(StoreMutex());
  return SaveLocked(config);
}

Status UpdateConfig(const std::function<void(Config&)>& change) {
  std::lock_guard lock(StoreMutex());
  auto [config, loadError] = LoadLocked();
  (void)loadError;
  change(config);
  return SaveLocked(config);
}

}  // namespace quorinth::config
