/*
 * Tests the decoding side of recognition. SymbolsFromKeys and LoadSymbols build the class list
 * from a keys text or file. CtcGreedyDecode with JoinChars turns a per-step probability table into
 * text, character scores and step spans. Table builds synthetic tables so that each case names
 * only the winning class and its probability at each step.
 */
#include "ctc.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorinth::ocr_engine {
namespace {

TEST(SymbolsTest, BlankThenOneClassPerLineThenSpace) {
  // A bare "\n", a trailing "\n" and "\r\n" must give the same classes: no empty class after the
  // final newline and no stray '\r'.
  for (const char* keys : {"a\nb\nc", "a\nb\nc\n", "a\r\nb\r\nc\r\n"}) {
    SCOPED_TRACE(keys);
    const Symbols symbols = SymbolsFromKeys(keys);
    // Class 0 is the blank, the keys follow in file order, and a space is appended last.
    EXPECT_EQ(symbols.classes, (std::vector<std::string>{"", "a", "b", "c", " "}));
  }
  // A multi-byte symbol is one class.
  EXPECT_EQ(SymbolsFromKeys("中\n文").classes, (std::vector<std::string>{"", "中", "文", " "}));
}

TEST(SymbolsTest, MissingOrEmptyKeysFileIsAnError) {
  EXPECT_FALSE(LoadSymbols("/nonexistent/dict.txt").has_value());
  // "/dev/null" exists but reads as empty, so it covers an empty keys file apart from a missing
  // one.
  EXPECT_FALSE(LoadSymbols("/dev/null").has_value());
}

// A probability table: at each step, `winners[t]` gets `p` and the rest share
// what is left.
std::vector<float> Table(const std::vector<int>& winners, int classes, const std::vector<float>& p) {
  std::vector<float> probs(winners.size() * static_cast<std::size_t>(classes));
  for (std::size_t t = 0; t < winners.size(); ++t) {
    // Sharing the rest evenly keeps each step's row summing to 1. With p = 0.6 over 5 classes,
    // each of the other 4 gets 0.1.
    const float rest = (1 - p[t]) / static_cast<float>(classes - 1);
    for (int c = 0; c < classes; ++c) {
      probs[t * static_cast<std::size_t>(classes) + static_cast<std::size_t>(c)] = c == winners[t] ? p[t] : rest;
    }
  }
  return probs;
}

TEST(CtcGreedyDecodeTest, MergesRepeatsDropsBlanksAndScoresEachCharacter) {
  const Symbols symbols = SymbolsFromKeys("a\nb");  // 0 blank, 1 a, 2 b, 3 space
  struct Case {
    const char* name;
    std::vector<int> winners;
    std::vector<float> p;
    std::string text;
    std::vector<float> scores;
    std::vector<std::pair<int, int>> steps;
  };
  // Example from the second case: winners 1, 1, 2 merge steps 0 and 1 into one "a" scored max(0.6,
  // 0.8) = 0.8 with span (0, 1), then "b" at step 2 scored 0.7.
  const std::vector<Case> cases = {
      {"all blank", {0, 0, 0}, {0.9F, 0.9F, 0.9F}, "", {}, {}},
      {"a repeat is one character, scored by its best step",
       {1, 1, 2},
       {0.6F, 0.8F, 0.7F},
       "ab",
       {0.8F, 0.7F},
       {{0, 1}, {2, 2}}},
      {"a blank between repeats makes two", {1, 0, 1}, {0.9F, 0.9F, 0.5F}, "aa", {0.9F, 0.5F}, {{0, 0}, {2, 2}}},
      {"the model's own space", {1, 3, 2}, {0.9F, 0.6F, 0.9F}, "a b", {0.9F, 0.6F, 0.9F}, {{0, 0}, {1, 1}, {2, 2}}},
      {"a class beyond the symbols is dropped", {1, 4, 1}, {0.9F, 0.9F, 0.9F}, "aa", {0.9F, 0.9F}, {{0, 0}, {2, 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The table has 5 classes, one more than the symbols (blank, a, b, space), so class 4 can win
    // a step while having no symbol.
    const std::vector<float> probs = Table(c.winners, 5, c.p);
    const std::vector<DecodedChar> chars =
        CtcGreedyDecode(probs.data(), static_cast<int>(c.winners.size()), 5, symbols);
    // text and charScores come from JoinChars, but the step spans are read from the decoded chars
    // themselves, indexed alongside the scores.
    const LineText line = JoinChars(chars);
    EXPECT_EQ(line.text, c.text);
    ASSERT_EQ(line.charScores.size(), c.scores.size());
    for (std::size_t i = 0; i < c.scores.size(); ++i) {
      EXPECT_FLOAT_EQ(line.charScores[i], c.scores[i]);
      EXPECT_EQ(chars[i].firstStep, c.steps[i].first);
      EXPECT_EQ(chars[i].lastStep, c.steps[i].second);
    }
  }
}

}  // namespace
}  // namespace quorinth::ocr_engine
