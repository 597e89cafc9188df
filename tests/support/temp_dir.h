#pragma once

#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

namespace quorinth::testing {

// A folder of its own under the system's temporary folder, removed with all
// it holds when the object goes. Tests running side by side never share one.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix) {
    const auto base = std::filesystem::temp_directory_path();
    std::random_device random;
    for (;;) {
      path_ = base / fmt::format("{}-{:08x}", prefix, static_cast<std::uint32_t>(random()));
      // false when the name was taken: draw another.
      if (std::filesystem::create_directory(path_)) break;
    }
  }
  ~TempDir() {
    std::error_code ec;
    // A test may have locked itself out of a folder it made.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  [[nodiscard]] const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace quorinth::testing
