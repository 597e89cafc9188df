#include "core/log.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <thread>
#include <vector>

namespace quorinth {
namespace {

TEST(LogTest, LineFormat) {
  std::tm tm{};
  tm.tm_year = 2025 - 1900;
  tm.tm_mon = 0;
  tm.tm_mday = 31;
  tm.tm_hour = 18;
  tm.tm_min = 4;
  tm.tm_sec = 5;
  tm.tm_isdst = -1;
  const std::time_t when = std::mktime(&tm);
  struct Case {
    const char* message;
    const char* line;
  };
  for (const Case& c : {Case{"hello", "2025/01/31 18:04:05 hello\n"},
                        Case{"ends with break\n", "2025/01/31 18:04:05 ends with break\n"},
                        Case{"", "2025/01/31 18:04:05 \n"}, Case{"two\nlines", "2025/01/31 18:04:05 two\nlines\n"}}) {
    EXPECT_EQ(log::FormatLine(c.message, when), c.line) << c.message;
  }
}

TEST(LogTest, ConcurrentLinesStayWhole) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  log::SetOutput(file);
  {
    std::vector<std::jthread> writers;
    for (int t = 0; t < 4; ++t) {
      writers.emplace_back([t] {
        for (int i = 0; i < 200; ++i) log::Printf("writer {} line {}", t, i);
      });
    }
  }
  log::SetOutput(nullptr);
  std::rewind(file);
  char buf[256];
  int lines = 0;
  const std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} writer \d line \d+\n)");
  while (std::fgets(buf, sizeof buf, file) != nullptr) {
    EXPECT_TRUE(std::regex_match(buf, line)) << buf;
    ++lines;
  }
  EXPECT_EQ(lines, 800);
  std::fclose(file);
}

TEST(LogTest, CaptureWaitsForALine) {
  log::Capture capture;
  std::jthread writer([] { log::Print("ready\n"); });
  EXPECT_TRUE(capture.WaitFor("ready"));
  EXPECT_EQ(capture.Lines().back(), "ready");
}

}  // namespace
}  // namespace quorinth
