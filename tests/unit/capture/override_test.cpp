/*
 * Checks ReadOverrideArgs and getOverrideFFMPEGArgs. An override yields a value only for a JSON
 * array whose every item is a string, and an empty array gives an empty list rather than none. A
 * missing, unreadable or differently shaped file gives none.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "capture/video.h"

namespace quorinth::capture {
namespace {

TEST(OverrideTest, OnlyAnArrayOfStringsOverrides) {
  const auto dir = std::filesystem::temp_directory_path() / ("override_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nullopt: no file
    std::optional<std::vector<std::string>> want;
  };
  // In the last case the JSON text a\\,b decodes to a single backslash, a\,b, the same as the C++
  // literal it is compared with.
  const Case cases[] = {
      {"missing", std::nullopt, std::nullopt},
      {"empty file", "", std::nullopt},
      {"syntax error", R"(["-i", )", std::nullopt},
      {"null", "null", std::nullopt},
      {"not strings", R"(["-i", 3])", std::nullopt},
      {"object", R"({"args": []})", std::nullopt},
      {"empty list", "[]", std::vector<std::string>{}},
      {"list", R"(["-f", "lavfi", "-i", "testsrc", "a\\,b"])",
       std::vector<std::string>{"-f", "lavfi", "-i", "testsrc", "a\\,b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir / "ffmpeg_args.json";
    // Removed each round so a file left by the previous case cannot stand in for the "missing"
    // one.
    std::filesystem::remove(path);
    if (c.content) std::ofstream(path) << *c.content;
    EXPECT_EQ(ReadOverrideArgs(path.string()), c.want);
  }
  // A folder of that name cannot be read as a file.
  EXPECT_EQ(ReadOverrideArgs(dir.string()), std::nullopt);
  std::filesystem::remove_all(dir);
}

TEST(OverrideTest, NoFileBesideTheExecutableMeansNoOverride) {
  EXPECT_EQ(getOverrideFFMPEGArgs(), std::nullopt);
}

}  // namespace
}  // namespace quorinth::capture
