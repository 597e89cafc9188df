/*
 * Tests the logger. Each line is a date, a time and the message, with exactly one trailing line
 * break, and lines from four concurrent writers never interleave. A Capture sees printed lines,
 * and registered secrets become [redacted] both in the output file and in captured lines.
 * SetOutput points the logger at a temporary file and back to nullptr around each test that reads
 * that file.
 */
#include "core/log.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <iterator>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/join.h"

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
  // A tm_isdst of -1 lets mktime work out daylight saving itself, so the local time written here
  // is the one formatted.
  tm.tm_isdst = -1;
  const std::time_t when = std::mktime(&tm);
  struct Case {
    const char* message;
    const char* line;
  };
  // A message that already ends in a break gets no second one. An empty message still gets the
  // timestamp and its space, and an inner break is kept as is.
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
    for (auto& writer : writers) testing::JoinWithin(writer, "a writer of 200 lines");
  }
  log::SetOutput(nullptr);
  std::rewind(file);
  char buf[256];
  int lines = 0;
  // fgets stops at each break, so two lines run together would fail this whole-line pattern; 4
  // writers times 200 lines gives the 800 expected.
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
  const testing::Deadline deadline;
  EXPECT_TRUE(capture.WaitFor("ready", deadline.Token())) << "the line never reached the capture";
  EXPECT_EQ(capture.Lines().back(), "ready");
}

// Secrets stay registered for the life of the process, so this test's secrets
// are strings no other test logs.
TEST(LogTest, SecretsAreMaskedInEveryLine) {
  log::AddSecret("eyJhbGciOi.secret-token.sig");
  log::AddSecret("secret-token");  // contained in the first: that one is masked whole
  log::AddSecret("auth-code-123");
  log::AddSecret("");  // ignored, not a mask between every character
  struct Case {
    const char* message;
    const char* logged;
  };
  const Case cases[] = {
      {"Error register_host_error: bad token eyJhbGciOi.secret-token.sig",
       "Error register_host_error: bad token [redacted]"},
      {R"([bridge:recv] {"data":{"message":"eyJhbGciOi.secret-token.sig"}})",
       R"([bridge:recv] {"data":{"message":"[redacted]"}})"},
      {"code=auth-code-123&again=auth-code-123", "code=[redacted]&again=[redacted]"},
      {"refresh secret-token", "refresh [redacted]"},
      {"nothing secret here", "nothing secret here"},
  };
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  log::SetOutput(file);
  {
    log::Capture capture;
    for (const Case& c : cases) log::Print(c.message);
    log::SetOutput(nullptr);
    const auto lines = capture.Lines();
    ASSERT_EQ(lines.size(), std::size(cases));
    for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], cases[i].logged);
  }
  std::rewind(file);
  char buf[512];
  for (const Case& c : cases) {
    ASSERT_NE(std::fgets(buf, sizeof buf, file), nullptr);
    // Skipping 20 bytes drops the 19-character timestamp and the space after it, leaving only the
    // logged message.
    EXPECT_EQ(std::string(buf).substr(20), std::string(c.logged) + "\n");
  }
  std::fclose(file);
  EXPECT_EQ(log::Redact("shown: auth-code-123"), "shown: [redacted]");
}

}  // namespace
}  // namespace quorinth
