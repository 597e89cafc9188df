/*
 * Tests Escape, which makes outside text fit in one log line. Control bytes, backslashes, invalid
 * UTF-8, Unicode line separators and direction overrides become visible escapes, while valid UTF-8
 * letters stay. Text longer than a byte limit is cut at a whole character, with its full size
 * appended. The second test feeds every byte value through and checks that no control byte or DEL
 * survives.
 */
#include "core/log_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorinth::log {
namespace {

struct EscapeCase {
  std::string name;
  std::string text;
  std::string shown;
  // Defaults to kOutsideTextBytes, which the cases show is 200 bytes.
  std::size_t maxBytes = kOutsideTextBytes;
};

TEST(Escape, Table) {
  // The cut cases count source bytes. With a limit of 5, "abc" takes 3 bytes and the 3-byte 世
  // would end at byte 6, so it is dropped whole and the 9-byte total is shown.
  const std::vector<EscapeCase> cases = {
      {.name = "plain text stays",
       .text = R"({"type":"key","data":{"code":65}})",
       .shown = R"({"type":"key","data":{"code":65}})"},
      {.name = "empty", .text = "", .shown = ""},
      {.name = "a line break cannot start a forged line",
       .text = "ok\n2001/02/03 04:05:06 Bridge status: Connected",
       .shown = R"(ok\n2001/02/03 04:05:06 Bridge status: Connected)"},
      {.name = "carriage return and tab", .text = "a\r\tb", .shown = R"(a\r\tb)"},
      {.name = "terminal escape sequence", .text = "\x1b[2J\x07", .shown = R"(\x1b[2J\x07)"},
      {.name = "NUL and DEL", .text = std::string("a\0b\x7f", 4), .shown = R"(a\x00b\x7f)"},
      {.name = "a backslash is doubled, so an escape in the text is told apart",
       .text = R"(\n is not a break)",
       .shown = R"(\\n is not a break)"},
      {.name = "UTF-8 letters stay", .text = "Grüße, 世界 🙂", .shown = "Grüße, 世界 🙂"},
      {.name = "Unicode line separator, next line and direction override",
       .text = "a\u2028b\u0085c\u202Ed",
       .shown = R"(a\u2028b\u0085c\u202ed)"},
      {.name = "bytes that are not UTF-8", .text = "\xff\xc3(\xed\xa0\x80", .shown = R"(\xff\xc3(\xed\xa0\x80)"},
      {.name = "an overlong form is not UTF-8", .text = "\xc0\xaf", .shown = R"(\xc0\xaf)"},
      {.name = "a sequence cut by the text's end", .text = "ok\xe4\xb8", .shown = R"(ok\xe4\xb8)"},
      {.name = "exactly the limit is shown whole", .text = std::string(200, 'x'), .shown = std::string(200, 'x')},
      {.name = "longer text is cut at the limit with its size",
       .text = std::string(10000, 'x'),
       .shown = std::string(200, 'x') + "… (10000 bytes)"},
      {.name = "a character across the limit is left out whole",
       .text = "abc世界",
       .shown = "abc… (9 bytes)",
       .maxBytes = 5},
      {.name = "the limit counts the text's bytes, not the escapes",
       .text = "\n\n\n\n",
       .shown = R"(\n\n… (4 bytes))",
       .maxBytes = 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Escape(c.text, c.maxBytes), c.shown);
  }
}

TEST(Escape, NothingShownBreaksTheLineOrControlsATerminal) {
  std::string every;
  for (int b = 0; b < 256; ++b) every += static_cast<char>(b);
  // The limit is the full 256 bytes, so nothing is cut and every byte is either escaped or kept.
  const std::string shown = Escape(every, every.size());
  for (const char ch : shown) {
    const auto b = static_cast<unsigned char>(ch);
    EXPECT_TRUE(b >= 0x20 && b != 0x7f) << "byte " << static_cast<int>(b) << " in " << shown;
  }
}

}  // namespace
}  // namespace quorinth::log
