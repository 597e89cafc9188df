/*
 * Checks that DynamicLibrary::Load finds a bare file name beside the executable, never in the
 * working directory, and refuses names that carry any path. The fixture moves the process into a
 * fresh temporary folder for each test, so a library can be planted there, and moves back
 * afterwards.
 */
#include "core/dynlib.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>

namespace quorinth {
namespace {

namespace fs = std::filesystem;

// Runs a test from a working directory of its own and goes back afterwards.
class InTempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = fs::current_path();
    // A random number in the folder name keeps separate runs from sharing a folder.
    dir_ = fs::temp_directory_path() / ("dynlib_test_" + std::to_string(std::random_device{}()));
    fs::create_directories(dir_);
    fs::current_path(dir_);
  }
  void TearDown() override {
    fs::current_path(previous_);
    // Cleanup errors are ignored, so a leftover folder never fails the test.
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  fs::path previous_;
  fs::path dir_;
};

using DynamicLibraryTest = InTempDir;

TEST_F(DynamicLibraryTest, LoadsFromBesideTheExecutableButNeverFromTheWorkingDirectory) {
  auto exeDir = ExecutableDir();
  ASSERT_TRUE(exeDir) << exeDir.error().Message();
  const fs::path probe = *exeDir / QUORINTH_PROBE_LIBRARY;
  ASSERT_TRUE(fs::exists(probe)) << probe;

  // The same library planted in the working directory under a name found
  // nowhere else.
  const std::string planted = "quorinth_planted_" + probe.filename().string();
  // The copy's name exists only in the working directory, so a successful load could only have
  // come from there.
  fs::copy_file(probe, dir_ / planted);
  auto refused = DynamicLibrary::Load(planted);
  EXPECT_FALSE(refused) << planted << " was loaded from the working directory";
  if (!refused) {
    EXPECT_NE(refused.error().Message().find(planted), std::string::npos);
  }

  auto beside = DynamicLibrary::Load(probe.filename().string());
  ASSERT_TRUE(beside) << beside.error().Message();
  auto answer = beside->Symbol("quorinth_probe_answer");
  ASSERT_TRUE(answer) << answer.error().Message();
  // The probe's exported function is called through a cast to a no-argument int function; getting
  // 42 confirms the right library was loaded.
  EXPECT_EQ(reinterpret_cast<int (*)()>(*answer)(), 42);
  auto missing = beside->Symbol("quorinth_no_such_symbol");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Message().find("quorinth_no_such_symbol"), std::string::npos);
}

TEST_F(DynamicLibraryTest, RefusesNamesWithAPath) {
  for (const char* name : {"", "./libx.so", "sub/libx.so", "..\\x.dll", "C:x.dll"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(DynamicLibrary::Load(name));
  }
}

}  // namespace
}  // namespace quorinth
