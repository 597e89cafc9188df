#include "core/append_file.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/temp_dir.h"

namespace quorinth {
namespace {

std::string Contents(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(AppendFileTest, CreatesThenAppendsAndTwoWritersNeverOverwriteEachOther) {
  testing::TempDir dir("append-file-test");
  const auto path = dir.Path() / "host.log";

  auto first = OpenForAppend(path);
  ASSERT_TRUE(first) << first.error().Message();
  std::fputs("one\n", *first);
  std::fflush(*first);
  // A second writer while the first is open, as a second start of the program
  // would be: both land at the end, in the order they were flushed.
  auto second = OpenForAppend(path);
  ASSERT_TRUE(second) << second.error().Message();
  std::fputs("two\n", *second);
  std::fflush(*second);
  std::fputs("three\n", *first);
  std::fclose(*first);
  std::fclose(*second);
  EXPECT_EQ(Contents(path), "one\ntwo\nthree\n");

  auto again = OpenForAppend(path);
  ASSERT_TRUE(again) << again.error().Message();
  std::fputs("four\n", *again);
  std::fclose(*again);
  EXPECT_EQ(Contents(path), "one\ntwo\nthree\nfour\n");
}

TEST(AppendFileTest, MissingFolderIsAnErrorNamingThePath) {
  testing::TempDir dir("append-file-test");
  const auto path = dir.Path() / "missing" / "host.log";
  auto file = OpenForAppend(path);
  ASSERT_FALSE(file);
  EXPECT_TRUE(file.error().Message().starts_with("open " + path.string() + ": ")) << file.error().Message();
  EXPECT_FALSE(std::filesystem::exists(path.parent_path()));
}

}  // namespace
}  // namespace quorinth
