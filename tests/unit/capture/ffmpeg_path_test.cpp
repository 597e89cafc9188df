/*
 * Checks how the ffmpeg program is located. FindFFmpeg is given a folder and a PATH-style list. It
 * must prefer an executable file in that folder, then search only the absolute entries of the
 * list, and fail with kNotFound if neither holds one. FFmpegPath must resolve a path for this
 * process without using the working directory, and ScopedFFmpegPath forces its answer.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "capture/testing.h"
#include "capture/video.h"

namespace quorinth::capture {
namespace {

namespace fs = std::filesystem;

// A folder tree of candidate ffmpeg programs, and the working directory moved
// into one of them (a download folder holding a program of that name).
class FFmpegPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps this tree apart from other runs of the test at the same time.
    root_ = fs::temp_directory_path() / ("ffmpeg_path_test_" + std::to_string(::getpid()));
    for (const char* dir : {"exe", "plain", "system", "cwd", "cwd/bin", "empty"}) fs::create_directories(root_ / dir);
    MakeProgram(root_ / "exe/ffmpeg", 0755);
    // Mode 0644 has no execute bits, so this copy must be passed over.
    MakeProgram(root_ / "plain/ffmpeg", 0644);
    MakeProgram(root_ / "system/ffmpeg", 0755);
    // Both copies under cwd are executable, so if ".", an empty entry or "bin" were honoured they
    // would be found and the not-found cases would fail.
    MakeProgram(root_ / "cwd/ffmpeg", 0755);
    MakeProgram(root_ / "cwd/bin/ffmpeg", 0755);
    previousCwd_ = fs::current_path();
    fs::current_path(root_ / "cwd");
  }
  void TearDown() override {
    // The working directory is restored before the tree that holds it is removed.
    fs::current_path(previousCwd_);
    fs::remove_all(root_);
  }

  static void MakeProgram(const fs::path& path, mode_t mode) {
    std::ofstream(path) << "#!/bin/sh\n";
    ::chmod(path.c_str(), mode);
  }

  fs::path root_;
  fs::path previousCwd_;
};

TEST_F(FFmpegPathTest, ExecutableFolderFirstThenAbsolutePathEntriesOnly) {
  const std::string system = (root_ / "system").string();
  struct Case {
    const char* name;
    fs::path exeDir;
    std::string pathList;
    std::string want;  // empty: not found
  };
  const Case cases[] = {
      {"beside the executable", root_ / "exe", system, (root_ / "exe/ffmpeg").string()},
      {"not executable there", root_ / "plain", system, (root_ / "system/ffmpeg").string()},
      {"relative entries skipped", root_ / "empty", ".::bin:./bin:" + system, (root_ / "system/ffmpeg").string()},
      {"only the working directory", root_ / "empty", ".::bin", ""},
      {"nothing at all", fs::path{}, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto found = FindFFmpeg(c.exeDir, c.pathList);
    if (c.want.empty()) {
      ASSERT_FALSE(found) << *found;
      EXPECT_TRUE(found.error().Is(kNotFound));
    } else {
      ASSERT_TRUE(found) << found.error().Message();
      EXPECT_EQ(*found, c.want);
    }
  }
}

TEST_F(FFmpegPathTest, ProcessPathIgnoresTheWorkingDirectory) {
  auto found = FFmpegPath();
  ASSERT_TRUE(found) << found.error().Message();  // the system's ffmpeg
  EXPECT_TRUE(fs::path(*found).is_absolute());
  EXPECT_NE(fs::path(*found).parent_path(), root_ / "cwd");

  // The forced path need not exist: FFmpegPath returns it as given while the guard lives.
  ScopedFFmpegPath forced("/nowhere/ffmpeg");
  EXPECT_EQ(FFmpegPath().value_or(""), "/nowhere/ffmpeg");
}

}  // namespace
}  // namespace quorinth::capture
