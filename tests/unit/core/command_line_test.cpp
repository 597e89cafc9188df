#include "core/command_line.h"

#include <gtest/gtest.h>

namespace quorinth {
namespace {

// What a Windows C runtime reads back is what was meant: each row is one
// argument and the exact text it must become on the command line.
TEST(CommandLine, QuotesOnlyWhatNeedsIt) {
  struct Case {
    const char* arg;
    const char* quoted;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"tab\there", "\"tab\there\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      // Backslashes stay single unless a quote follows them...
      {R"(C:\Program Files\ffmpeg)", R"("C:\Program Files\ffmpeg")"},
      {R"(a\b)", R"(a\b)"},
      // ...such as the closing quote, or a quote in the argument.
      {R"(dir with space\)", R"("dir with space\\")"},
      {R"(a\"b c)", R"("a\\\"b c")"},
      // The scale filter's escaped commas reach ffmpeg as they are.
      {R"(scale=min(720\,iw):min(720\,ih))", R"(scale=min(720\,iw):min(720\,ih))"},
  };
  for (const auto& c : cases) {
    std::string line;
    AppendQuoted(line, c.arg);
    EXPECT_EQ(line, c.quoted) << "argument: " << c.arg;
  }
}

TEST(CommandLine, JoinsProgramAndArguments) {
  EXPECT_EQ(QuoteCommandLine(R"(C:\My Tools\ffmpeg.exe)", {"-f", "h264", "-"}),
            R"("C:\My Tools\ffmpeg.exe" -f h264 -)");
  EXPECT_EQ(QuoteCommandLine("prog", {}), "prog");
}

}  // namespace
}  // namespace quorinth
