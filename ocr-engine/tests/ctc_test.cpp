#include "ctc.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace quorinth::ocr_engine {
namespace {

TEST(SymbolsTest, BlankThenOneClassPerLineThenSpace) {
  for (const char* keys : {"a\nb\nc", "a\nb\nc\n", "a\r\nb\r\nc\r\n"}) {
    SCOPED_TRACE(keys);
    const Symbols symbols = SymbolsFromKeys(keys);
    EXPECT_EQ(symbols.classes, (std::vector<std::string>{"", "a", "b", "c", " "}));
  }
  // A multi-byte symbol is one class.
  EXPECT_EQ(SymbolsFromKeys("中\n文").classes, (std::vector<std::string>{"", "中", "文", " "}));
}

TEST(SymbolsTest, MissingOrEmptyKeysFileIsAnError) {
  EXPECT_FALSE(LoadSymbols("/nonexistent/dict.txt").has_value());
  EXPECT_FALSE(LoadSymbols("/dev/null").has_value());
}

// A probability table: at each step, `winners[t]` gets `p` and the rest share
// what is left.
std::vector<float> Table(const std::vector<int>& winners, int classes, const std::vector<float>& p) {
  std::vector<float> probs(winners.size() * static_cast<std::size_t>(classes));
  for (std::size_t t = 0; t < winners.size(); ++t) {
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
    const std::vector<float> probs = Table(c.winners, 5, c.p);
    const std::vector<DecodedChar> chars =
        CtcGreedyDecode(probs.data(), static_cast<int>(c.winners.size()), 5, symbols);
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

// Parses "Q[1-1] u[5-5] ..." (a character, its first and last step), the form
// in which a line's decoding is easily copied from a debugging run.
std::vector<DecodedChar> Parse(const std::string& steps) {
  std::vector<DecodedChar> chars;
  std::size_t at = 0;
  while (at < steps.size()) {
    const std::size_t open = steps.find('[', at + 1);
    const std::size_t dash = steps.find('-', open);
    const std::size_t close = steps.find(']', dash);
    chars.push_back({steps.substr(at, open - at), 0.9F, std::stoi(steps.substr(open + 1, dash - open - 1)),
                     std::stoi(steps.substr(dash + 1, close - dash - 1))});
    at = close + 2;
  }
  return chars;
}

// Steps of `text` typed in a font whose characters all have one width (em),
// the space too, at `stepsPerEm`, each character emitted at its centre. The
// spaces are not emitted, as the model tends to do.
std::string Monospaced(const std::string& text, double stepsPerEm) {
  std::string out;
  double position = 0;
  for (const char c : text) {
    if (c != ' ') {
      const int step = static_cast<int>(std::lround((position + 0.3) * stepsPerEm));
      out += std::string(1, c) + "[" + std::to_string(step) + "-" + std::to_string(step) + "] ";
    }
    position += 0.6;
  }
  if (!out.empty()) out.pop_back();
  return out;
}

TEST(RestoreSpacesTest, GapsBeyondTheGlyphWidthsBetweenLatinCharactersBecomeSpaces) {
  struct Case {
    const char* name;
    std::string steps;
    std::string text;
  };
  const std::vector<Case> cases = {
      // Decodings of rendered DejaVu Sans lines (48 pixels high, 8 pixels a step).
      {"wide letters within a word, a space after a comma",
       "W[2-2] e[6-6] l[9-9] c[11-11] o[15-15] m[19-19] e[24-24] b[29-29] a[33-33] c[36-36] k[39-39] ,[42-42] "
       "t[46-46] r[48-48] a[51-51] v[55-55] e[58-58] l[60-61] l[63-63] e[65-65] r[68-68] .[70-70]",
       "Welcome back, traveller."},
      {"two words",
       "Q[1-1] u[5-5] e[9-9] s[12-12] t[14-14] C[20-20] o[23-23] m[28-28] p[32-32] l[35-35] e[38-38] t[40-40] "
       "e[43-43]",
       "Quest Complete"},
      {"the model's own spaces are kept, not doubled",
       "L[2-2] o[6-6] a[10-10] d[14-14]  [18-18] G[22-22] a[26-26] m[31-31] e[37-37]", "Load Game"},
      {"one word", "S[2-2] e[5-5] t[9-9] t[11-11] i[14-14] n[17-17] g[21-21] s[24-24]", "Settings"},
      {"a monospaced font: narrow letters are as wide as the others", Monospaced("fill in 10 lines", 6),
       "fill in 10 lines"},
      {"between Chinese characters nothing is added", "开[0-0] 始[5-5] 游[14-14] 戏[19-19]", "开始游戏"},
      {"nor between Chinese and Latin", "第[0-0] A[9-9] B[13-13] C[17-17]", "第ABC"},
      {"one character", "A[3-3]", "A"},
      {"nothing", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<DecodedChar> chars = Parse(c.steps);
    RestoreSpaces(chars, 0.6F);
    const LineText line = JoinChars(chars);
    EXPECT_EQ(line.text, c.text);
    EXPECT_EQ(line.charScores.size(), chars.size());
  }
}

TEST(RestoreSpacesTest, InsertedSpaceIsScoredAsItsNeighbours) {
  std::vector<DecodedChar> chars = {{"a", 0.6F, 0, 0}, {"b", 0.8F, 4, 4}, {"c", 1.0F, 10, 10}, {"d", 1.0F, 14, 14}};
  RestoreSpaces(chars, 0.6F);
  const LineText line = JoinChars(chars);
  ASSERT_EQ(line.text, "ab cd");
  EXPECT_FLOAT_EQ(line.charScores[2], 0.9F);
}

}  // namespace
}  // namespace quorinth::ocr_engine
