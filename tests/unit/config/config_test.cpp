/*
 * Tests loading, saving and locating the configuration file. Each test points XDG_CONFIG_HOME and
 * XDG_CONFIG_DIRS into a fresh temporary tree. LoadConfig, SaveConfig, UpdateConfig and
 * ConfigFilePath then resolve the file under root/home/quorinth-host, or try the XDG_CONFIG_DIRS
 * candidates when that folder is blocked. LoadConfig returns a configuration together with an
 * optional error and falls back to the defaults on any error, while SaveConfig and UpdateConfig
 * return a result.
 */
#include "config/config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/known_folders.h"
#include "support/env.h"
#include "support/temp_dir.h"

namespace quorinth::config {
namespace {

namespace fs = std::filesystem;

// Points the configuration folders at a fresh temporary tree for each test.
class ConfigStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    temp_ = std::make_unique<testing::TempDir>("config-test");
    root_ = temp_->Path();
    home_ = std::make_unique<testing::ScopedEnv>("XDG_CONFIG_HOME", (root_ / "home").string());
    dirs_ = std::make_unique<testing::ScopedEnv>("XDG_CONFIG_DIRS", (root_ / "etc").string());
  }
  // Released in reverse order, so both variables are restored before the temporary tree is
  // deleted.
  void TearDown() override {
    dirs_.reset();
    home_.reset();
    temp_.reset();
  }

  fs::path File() const { return root_ / "home" / "quorinth-host" / "config.json"; }

  // Binary mode writes the text byte for byte, so no line ending is translated on Windows.
  void Write(const std::string& text) const {
    fs::create_directories(File().parent_path());
    std::ofstream(File(), std::ios::binary) << text;
  }

  std::string Read() const {
    std::ifstream in(File(), std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }

  std::unique_ptr<testing::TempDir> temp_;
  fs::path root_;
  std::unique_ptr<testing::ScopedEnv> home_;
  std::unique_ptr<testing::ScopedEnv> dirs_;
};

// Arguments follow the field order of VideoCaptureOptions, encoder first and bufSize last, with
// the encoder number cast to VideoEncoder as given.
VideoCaptureOptions Options(std::int64_t encoder, std::int64_t frameRate, std::int64_t border, std::int64_t cursor,
                            std::int64_t maxDim, std::string bitRate, std::string bufSize) {
  return {
      static_cast<VideoEncoder>(encoder), frameRate, border, cursor, maxDim, std::move(bitRate), std::move(bufSize)};
}

TEST_F(ConfigStoreTest, LoadCases) {
  const Config defaults;
  const auto merged = Options(0, 60, 0, 0, 1280, "3M", "4.5M");  // only four fields are filled in
  desktop::WindowInfo window{"/usr/bin/game", "Game <1>", 42, 0x3A00007};

  struct Case {
    const char* name;
    std::optional<std::string> file;  // nullopt: no file
    Config want;
    const char* error;  // prefix of the error, nullptr for none
  };
  const std::vector<Case> cases = {
      {"no file", std::nullopt, defaults, nullptr},
      {"empty file", "", defaults, nullptr},
      {"null", "null", Config{std::nullopt, merged}, nullptr},
      {"empty object", "{}", Config{std::nullopt, merged}, nullptr},
      {"zeros and empty strings merged",
       R"({"videoCaptureOptions":{"encoder":0,"frameRate":0,"displayBorder":0,"captureCursor":0,"maxDimension":0,"bitRate":"","bufSize":""}})",
       Config{std::nullopt, merged}, nullptr},
      {"values kept, negative and out of range too",
       R"({"lastUsedWindow":{"exePath":"/usr/bin/game","title":"Game \u003c1\u003e","pid":42,"hwnd":60817415},)"
       R"("videoCaptureOptions":{"encoder":7,"frameRate":-5,"displayBorder":1,"captureCursor":1,"maxDimension":640,"bitRate":"abc","bufSize":"1M"}})",
       Config{window, Options(7, -5, 1, 1, 640, "abc", "1M")}, nullptr},
      {"other letter case", R"({"VideoCaptureOptions":{"FrameRate":30,"BITRATE":"1M"},"LastUsedWindow":null})",
       Config{std::nullopt, Options(0, 30, 0, 0, 1280, "1M", "4.5M")}, nullptr},
      {"unknown keys ignored", R"({"other":true,"videoCaptureOptions":{"displayBorder":1,"x":[]}})",
       Config{std::nullopt, Options(0, 60, 1, 0, 1280, "3M", "4.5M")}, nullptr},
      {"string where a number belongs", R"({"lastUsedWindow":{"pid":1},"videoCaptureOptions":{"frameRate":"30"}})",
       defaults,
       "configuration file does not have a valid format: json: cannot unmarshal string into field "
       "videoCaptureOptions.frameRate of type int64"},
      {"not JSON", "{", defaults, "configuration file does not have a valid format: invalid JSON"},
  };

  for (const auto& c : cases) {
    std::error_code ec;
    // The error_code overload keeps a file that is already missing from throwing.
    fs::remove(File(), ec);
    if (c.file) Write(*c.file);
    auto [got, err] = LoadConfig();
    // The configuration is compared even when an error is expected, so a file with a wrongly typed
    // value must give the plain defaults, its valid lastUsedWindow dropped too.
    EXPECT_EQ(got, c.want) << c.name;
    if (c.error == nullptr) {
      EXPECT_FALSE(err) << c.name << ": " << err->Message();
    } else {
      ASSERT_TRUE(err) << c.name;
      EXPECT_TRUE(err->Message().starts_with(c.error)) << c.name << ": " << err->Message();
    }
  }
}

TEST_F(ConfigStoreTest, LoadCreatesTheFolderButNotTheFile) {
  auto [got, err] = LoadConfig();
  EXPECT_FALSE(err);
  // Loading alone creates the folder, and on systems other than Windows with owner-only access,
  // 0700.
  EXPECT_TRUE(fs::is_directory(File().parent_path()));
  EXPECT_FALSE(fs::exists(File()));
#if !defined(_WIN32)
  // Windows folders take their parent's access list instead of mode bits.
  EXPECT_EQ(fs::status(File().parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
#endif
}

TEST_F(ConfigStoreTest, SaveWritesTheCanonicalLayout) {
  ASSERT_TRUE(SaveConfig(Config{}));
  // The expected text has two-space indents, fields in declaration order and no newline after the
  // closing brace.
  EXPECT_EQ(Read(),
            "{\n"
            "  \"lastUsedWindow\": null,\n"
            "  \"videoCaptureOptions\": {\n"
            "    \"encoder\": 0,\n"
            "    \"frameRate\": 60,\n"
            "    \"displayBorder\": 1,\n"
            "    \"captureCursor\": 0,\n"
            "    \"maxDimension\": 1280,\n"
            "    \"bitRate\": \"3M\",\n"
            "    \"bufSize\": \"4.5M\"\n"
            "  }\n"
            "}");

  Config withWindow;
  withWindow.LastUsedWindow = desktop::WindowInfo{"/opt/a&b", "T", 7, 99};
  ASSERT_TRUE(SaveConfig(withWindow));
  EXPECT_NE(Read().find("\"lastUsedWindow\": {\n    \"exePath\": \"/opt/a\\u0026b\",\n    \"title\": \"T\",\n    "
                        "\"pid\": 7,\n    \"hwnd\": 99\n  },"),
            std::string::npos)
      << Read();
  auto [back, err] = LoadConfig();
  EXPECT_FALSE(err);
  EXPECT_EQ(back, withWindow);
}

TEST_F(ConfigStoreTest, FallsBackToConfigDirs) {
  // A plain file where the folder should be blocks a candidate, even for root.
  fs::create_directories(root_ / "home");
  std::ofstream(root_ / "home" / "quorinth-host") << "x";
  const char separator = platform::PathListSeparator();
  // The list holds a relative entry, which must be skipped, then root/etc twice; the answer is
  // root/etc's folder, since the home candidate is a plain file.
  dirs_->Set("relative" + std::string(1, separator) + (root_ / "etc").string() + separator + (root_ / "etc").string());
  auto path = ConfigFilePath();
  ASSERT_TRUE(path) << path.error().Message();
  EXPECT_EQ(*path, root_ / "etc" / "quorinth-host" / "config.json");
}

TEST_F(ConfigStoreTest, BlockedFoldersFailWithEveryFolderTried) {
  fs::create_directories(root_ / "home");
  std::ofstream(root_ / "home" / "quorinth-host") << "x";
  std::ofstream(root_ / "etc") << "x";
  // Each candidate appears once, separated by a space inside brackets: the home folder, then
  // etc's, both blocked by plain files.
  const std::string tried = "could not create any of the following paths: [" +
                            (root_ / "home" / "quorinth-host").string() + " " +
                            (root_ / "etc" / "quorinth-host").string() + "]";

  auto [got, err] = LoadConfig();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Message(), "could not resolve path for config file: " + tried);
  EXPECT_EQ(got, Config{});

  // Saving reports the same candidates under a different prefix.
  auto saved = SaveConfig(Config{});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().Message(), "could not initialize the config store: " + tried);
}

TEST_F(ConfigStoreTest, UnreadableFileGivesDefaultsAndReadError) {
  // A folder at the file's path makes the read fail rather than look like a missing file.
  fs::create_directories(File());  // a folder where the file should be
  auto [got, err] = LoadConfig();
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->Message().starts_with("could not read the configuration file: ")) << err->Message();
  EXPECT_EQ(got, Config{});
  auto saved = SaveConfig(Config{});
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().Message().starts_with("could not write config file: ")) << saved.error().Message();
}

TEST_F(ConfigStoreTest, ConcurrentUpdatesLoseNothing) {
  // Each writer bumps its own counter field many times; with load-change-save
  // sequences interleaving, some increments would be lost.
  ASSERT_TRUE(SaveConfig(Config{}));
  constexpr int kRounds = 50;
  {
    std::vector<std::jthread> writers;
    writers.emplace_back([] {
      for (int i = 0; i < kRounds; ++i) ASSERT_TRUE(UpdateConfig([](Config& c) { ++c.VideoCaptureOptions.FrameRate; }));
    });
    writers.emplace_back([] {
      for (int i = 0; i < kRounds; ++i) {
        ASSERT_TRUE(UpdateConfig([](Config& c) { ++c.VideoCaptureOptions.MaxDimension; }));
      }
    });
    writers.emplace_back([] {
      for (int i = 0; i < kRounds; ++i) {
        auto [c, err] = LoadConfig();
        ASSERT_FALSE(err) << err->Message();  // never sees a half-written file
      }
    });
  }
  auto [got, err] = LoadConfig();
  ASSERT_FALSE(err);
  // Fifty increments each turn 60 into 110 and 1280 into 1330. That holds only if the load, change
  // and save of each UpdateConfig are not interleaved with another's.
  EXPECT_EQ(got.VideoCaptureOptions.FrameRate, 60 + kRounds);
  EXPECT_EQ(got.VideoCaptureOptions.MaxDimension, 1280 + kRounds);
}

}  // namespace
}  // namespace quorinth::config
