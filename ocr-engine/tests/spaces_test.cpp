#include "spaces.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

namespace quorinth::ocr_engine {
namespace {

// A line drawn one column per output step: `ink` marks each column '#' (ink)
// or '.' (none); `emitted` holds, at the step that emitted it, each character
// the model read ('_' for a space of its own), other steps blank.
struct DrawnLine {
  std::string ink;
  std::string emitted;  // UTF-8; one code point per step
};

// The ink of a line 16 rows high, drawn as in DrawnLine.
LineInk Ink(const std::string& ink) {
  LineInk line{{}, 16};
  for (const char c : ink) line.freeColumns.push_back(c == '.');
  return line;
}

std::vector<DecodedChar> Emitted(const std::string& emitted) {
  std::vector<DecodedChar> chars;
  int step = 0;
  for (std::size_t at = 0; at < emitted.size(); ++step) {
    std::size_t length = 1;
    while (at + length < emitted.size() && (static_cast<unsigned char>(emitted[at + length]) & 0xC0) == 0x80) {
      ++length;
    }
    const std::string symbol = emitted.substr(at, length);
    if (symbol == "_") chars.push_back({" ", 0.9F, step, step});
    if (symbol != " " && symbol != "_") chars.push_back({symbol, 0.9F, step, step});
    at += length;
  }
  return chars;
}

constexpr float kMinGap = 0.25F;  // of the ink's 16 rows: 4 columns

TEST(RestoreSpacesTest, AWideInkFreeRunBetweenLatinCharactersIsASpace) {
  struct Case {
    const char* name;
    DrawnLine line;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"two words", {"###.###......###.###", " a   b        c   d "}, "ab cd"},
      {"a run just as wide as the least gap", {"###....###", " a      b "}, "a b"},
      {"a run narrower than that", {"###...###", " a     b "}, "ab"},
      // Wide glyphs emitted at their far edges: far apart steps, no gap.
      {"far steps without a gap between them", {"#######.#######", "m             w"}, "mw"},
      // The thin "l" is emitted in the gap before its glyph; the gap is still
      // the pair's around it, not the one after.
      {"a run belongs to the pair around its middle", {"###......#.###", " 3     l    a "}, "3 la"},
      {"the model's own space stays, not doubled", {"###.###......###", " a   b   _    c "}, "ab c"},
      {"a gap after a full stop", {"###.###.#.......###.###", " L   v  .        3   7 "}, "Lv. 37"},
      {"a gap after a label's colon", {"###.#.......###", " t  :       x  "}, "t: x"},
      // A narrow mark in a monospaced font leaves wide gaps either side.
      {"none before a closing mark", {"###.###.......#", " a   b        ."}, "ab."},
      {"none after an opening mark", {"#.......###", "(        m "}, "(m"},
      {"none around a number's separator", {"###.###.....#.....###.###", " 1   2      :      0   7 "}, "12:07"},
      {"none between Chinese characters", {"####......####", " 开        始 "}, "开始"},
      {"nor between Chinese and Latin", {"####......###", " 第        A "}, "第A"},
      {"a picture with ink in every column", {"#############", " a         b "}, "ab"},
      {"one character", {"...###...", "    a    "}, "a"},
      {"nothing", {"......", "      "}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<DecodedChar> chars = Emitted(c.line.emitted);
    RestoreSpaces(chars, Ink(c.line.ink), 1, kMinGap);
    EXPECT_EQ(JoinChars(chars).text, c.text);
  }
}

// A line of three-column glyphs "a", "b", ... with the given gaps between
// them, each emitted at its middle column, with `margin` ink-free columns
// either side.
DrawnLine Glyphs(const std::vector<int>& gaps, int margin = 0) {
  DrawnLine line{std::string(static_cast<std::size_t>(margin), '.'),
                 std::string(static_cast<std::size_t>(margin), ' ')};
  char letter = 'a';
  for (std::size_t g = 0; g <= gaps.size(); ++g) {
    line.ink += "###";
    line.emitted += std::string(" ") + letter++ + " ";
    if (g < gaps.size()) {
      line.ink += std::string(static_cast<std::size_t>(gaps[g]), '.');
      line.emitted += std::string(static_cast<std::size_t>(gaps[g]), ' ');
    }
  }
  line.ink += std::string(static_cast<std::size_t>(margin), '.');
  line.emitted += std::string(static_cast<std::size_t>(margin), ' ');
  return line;
}

TEST(RestoreSpacesTest, WhereTheLinesOwnGapsStepUpTheSpacesBegin) {
  struct Case {
    const char* name;
    DrawnLine line;
    std::string text;
  };
  const Case cases[] = {
      {"no step: every gap from the limit up", Glyphs({1, 2, 3, 4, 5, 6}), "abcd e f g"},
      // Narrow glyphs of a monospaced font leave gaps past the limit; its word
      // spaces are a step wider still.
      {"a step above the limit", Glyphs({1, 2, 3, 4, 5, 6, 12}), "abcdefg h"},
      {"the margins are no gaps of the line", Glyphs({1, 2, 3, 4, 5}, 30), "abcd e f"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<DecodedChar> chars = Emitted(c.line.emitted);
    RestoreSpaces(chars, Ink(c.line.ink), 1, kMinGap);
    EXPECT_EQ(JoinChars(chars).text, c.text);
  }
}

TEST(RestoreSpacesTest, StepsCoverColumnsPerStepColumns) {
  // Eight columns a step: "a" at step 1 (columns 8-15), "b" at step 4
  // (32-39), an ink-free run of 10 columns between their glyphs.
  std::string ink(48, '.');
  for (int x = 8; x < 16; ++x) ink[static_cast<std::size_t>(x)] = '#';
  for (int x = 26; x < 40; ++x) ink[static_cast<std::size_t>(x)] = '#';
  for (const auto& [minGap, text] : {std::pair{10.0F / 16, "a b"}, std::pair{11.0F / 16, "ab"}}) {
    SCOPED_TRACE(minGap);
    std::vector<DecodedChar> chars = {{"a", 0.9F, 1, 1}, {"b", 0.9F, 4, 4}};
    RestoreSpaces(chars, Ink(ink), 8, minGap);
    EXPECT_EQ(JoinChars(chars).text, text);
  }
}

TEST(RestoreSpacesTest, TheLimitFollowsTheHeightOfTheInk) {
  // Six ink-free columns: a space beside ink 16 rows high (limit 4), not
  // beside ink 32 rows high (limit 8).
  for (const auto& [height, text] : {std::pair{16, "a b"}, std::pair{32, "ab"}}) {
    SCOPED_TRACE(height);
    std::vector<DecodedChar> chars = Emitted(" a        b ");
    LineInk ink = Ink("###......###");
    ink.height = height;
    RestoreSpaces(chars, ink, 1, kMinGap);
    EXPECT_EQ(JoinChars(chars).text, text);
  }
}

TEST(RestoreSpacesTest, InsertedSpaceIsScoredAsItsNeighboursBetweenTheirSteps) {
  std::vector<DecodedChar> chars = {{"a", 0.6F, 0, 1}, {"b", 1.0F, 8, 8}};
  RestoreSpaces(chars, Ink("##......##"), 1, kMinGap);
  const LineText line = JoinChars(chars);
  ASSERT_EQ(line.text, "a b");
  EXPECT_FLOAT_EQ(line.charScores[1], 0.8F);
  EXPECT_EQ(chars[1].firstStep, 2);
  EXPECT_EQ(chars[1].lastStep, 7);
}

// A 48-pixel-high line with "glyphs" (solid bars 28 rows high) in columns
// 4-9 and 16-23 of 32, drawn in `ink` on `background`.
cv::Mat Bars(const cv::Scalar& background, const cv::Scalar& ink, int type = CV_8UC3) {
  cv::Mat line(48, 32, type, background);
  cv::rectangle(line, cv::Rect(4, 10, 6, 28), ink, cv::FILLED);
  cv::rectangle(line, cv::Rect(16, 10, 8, 28), ink, cv::FILLED);
  return line;
}

std::vector<bool> BarsFree() {
  std::vector<bool> columns(32, true);
  for (int x = 4; x < 10; ++x) columns[static_cast<std::size_t>(x)] = false;
  for (int x = 16; x < 24; ++x) columns[static_cast<std::size_t>(x)] = false;
  return columns;
}

TEST(MeasureInkTest, InkIsTheToneThatCoversLessWhicheverIsDarker) {
  cv::Mat gradient = Bars(cv::Scalar::all(0), cv::Scalar::all(230));
  for (int y = 0; y < gradient.rows; ++y) {
    for (int x = 0; x < gradient.cols; ++x) {
      if (gradient.at<cv::Vec3b>(y, x)[0] == 0) gradient.at<cv::Vec3b>(y, x) = cv::Vec3b::all(40 + y);
    }
  }
  struct Case {
    const char* name;
    cv::Mat line;
  };
  const Case cases[] = {
      {"dark on light", Bars(cv::Scalar(235, 230, 220), cv::Scalar(30, 30, 40))},
      {"light on dark", Bars(cv::Scalar(48, 24, 20), cv::Scalar(245, 245, 245))},
      {"light on a sky gradient", gradient},
      {"grey", Bars(cv::Scalar::all(250), cv::Scalar::all(10), CV_8UC1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LineInk ink = MeasureInk(c.line);
    EXPECT_EQ(ink.freeColumns, BarsFree());
    EXPECT_EQ(ink.height, 28);
  }
}

TEST(MeasureInkTest, ItalicTextIsStraightenedBeforeItsGapsAreMeasured) {
  // The bars of Bars() leaning right by a fifth of a pixel per row up, as
  // an italic font's stems do: upright, they overlap the gap between them.
  cv::Mat line(48, 32, CV_8UC1, cv::Scalar(255));
  for (int y = 10; y < 38; ++y) {
    const int lean = static_cast<int>(std::lround(0.2 * (23.5 - y)));
    line(cv::Rect(4 + lean, y, 6, 1)).setTo(0);
    line(cv::Rect(16 + lean, y, 8, 1)).setTo(0);
  }
  EXPECT_EQ(MeasureInk(line).freeColumns, BarsFree());
}

TEST(MeasureInkTest, GapsAreReadAboveTheBaseline) {
  // The second bar goes on below the baseline as a "j" does, its tail hooking
  // back under the gap before it: the gap stays as wide as above, and the
  // tail still counts towards the line's height.
  cv::Mat line = Bars(cv::Scalar::all(250), cv::Scalar::all(10), CV_8UC1);
  line(cv::Rect(16, 38, 2, 6)).setTo(10);
  line(cv::Rect(14, 42, 2, 2)).setTo(10);
  const LineInk ink = MeasureInk(line);
  EXPECT_EQ(ink.freeColumns, BarsFree());
  EXPECT_EQ(ink.height, 34);
}

TEST(MeasureInkTest, APictureWithoutContrastHasNoInk) {
  // Its "ink" would be noise: restoring spaces from it would split every pair.
  for (const cv::Mat& line :
       {cv::Mat(48, 32, CV_8UC3, cv::Scalar::all(128)), Bars(cv::Scalar::all(120), cv::Scalar::all(128))}) {
    const LineInk ink = MeasureInk(line);
    EXPECT_EQ(ink.height, 0);
    std::vector<DecodedChar> chars = Emitted(" a         b ");
    RestoreSpaces(chars, ink, 1, kMinGap);
    EXPECT_EQ(JoinChars(chars).text, "ab");
  }
}

}  // namespace
}  // namespace quorinth::ocr_engine
