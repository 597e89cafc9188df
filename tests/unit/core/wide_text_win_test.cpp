#include "core/wide_text.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

namespace quorinth {
namespace {

TEST(WideTextTest, NarrowDecodesEveryUnitAndReplacesUnpairedSurrogates) {
  struct Case {
    const char* name;
    std::wstring wide;
    std::string narrow;
  };
  const Case cases[] = {
      {"empty", L"", ""},
      {"ASCII", L"Game 1", "Game 1"},
      {"two and three bytes", L"\u00e9\u4e2d", "\xC3\xA9\xE4\xB8\xAD"},
      {"a pair", std::wstring{wchar_t(0xD83D), wchar_t(0xDE00)}, "\xF0\x9F\x98\x80"},
      {"high surrogate alone at the end", std::wstring{L'a', wchar_t(0xD83D)}, "a\xEF\xBF\xBD"},
      {"high surrogate before a letter", std::wstring{wchar_t(0xD83D), L'b'},
       "\xEF\xBF\xBD"
       "b"},
      {"low surrogate alone", std::wstring{wchar_t(0xDE00), L'c'},
       "\xEF\xBF\xBD"
       "c"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Narrow(c.wide), c.narrow) << c.name;
  }
  EXPECT_EQ(Widen("\xC3\xA9\xF0\x9F\x98\x80"), (std::wstring{L'\u00e9', wchar_t(0xD83D), wchar_t(0xDE00)}));
}

TEST(WideTextTest, ErrorsCarryTheSystemsTextWithoutItsLineBreak) {
  const std::string message = WindowsMessage(ERROR_FILE_NOT_FOUND);
  ASSERT_FALSE(message.empty());
  EXPECT_NE(message.back(), '\n');
  EXPECT_NE(message.back(), '\r');
  EXPECT_EQ(WindowsError(ERROR_FILE_NOT_FOUND, "open x").Message().find("open x: "), 0U);
  EXPECT_TRUE(WindowsError(ERROR_FILE_NOT_FOUND, "open x").Message().ends_with(" (Windows error 2)"));
  // A code the system has no text for.
  EXPECT_EQ(WindowsError(0x2FFFFFFF, "open x").Message(), "open x: Windows error 805306367");
}

}  // namespace
}  // namespace quorinth
