#include "spaces.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <string_view>

#include <opencv2/imgproc.hpp>

namespace quorinth::ocr_engine {

namespace {

// In a sorted list of a line's gaps, a step by at least this factor parts
// the font's ordinary gaps from its word spaces.
constexpr float kWordGapStep = 1.6F;

// Slants tried to straighten italic text: a column of the straightened line
// leans right by this many pixels per row up. Italic fonts lean 0.15-0.25.
constexpr float kSlants[] = {0.0F, 0.1F, 0.2F, 0.3F};

// A row with at least 1/kBaselineShare of the fullest row's ink is part of
// the letters' bodies; the rows below the last such row are descenders.
constexpr int kBaselineShare = 3;

// Below this difference between the darkest and the lightest pixel a line has
// no readable text: its "ink" would be noise.
constexpr double kMinContrast = 16;

bool IsPrintableAscii(const std::string& s) {
  return s.size() == 1 && s[0] > ' ' && s[0] < 0x7f;
}

bool IsAsciiAlnum(const std::string& s) {
  if (s.size() != 1) return false;
  const char c = s[0];
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool IsDigit(const std::string& s) {
  return s.size() == 1 && s[0] >= '0' && s[0] <= '9';
}

bool OneOf(const std::string& s, std::string_view marks) {
  return s.size() == 1 && marks.find(s[0]) != std::string_view::npos;
}

// Whether English could put a space between chars[i - 1] and chars[i].
bool SpaceAllowed(const std::vector<DecodedChar>& chars, std::size_t i) {
  const std::string& left = chars[i - 1].text;
  const std::string& right = chars[i].text;
  if (!IsPrintableAscii(left) || !IsPrintableAscii(right)) return false;
  if (!IsAsciiAlnum(left) && !IsAsciiAlnum(right)) return false;
  if (OneOf(right, ".,:;!?)]}%") || OneOf(left, "([{")) return false;
  const bool inNumber = OneOf(left, ":.,") && i >= 2 && IsDigit(chars[i - 2].text) && IsDigit(right);
  return !inNumber;
}

struct Run {
  int begin;  // first ink-free column
  int end;    // one past the last
  float middle() const { return static_cast<float>(begin + end) / 2; }
};

std::vector<Run> InkFreeRuns(const std::vector<bool>& inkFree) {
  std::vector<Run> runs;
  const int columns = static_cast<int>(inkFree.size());
  for (int x = 0; x < columns;) {
    if (!inkFree[static_cast<std::size_t>(x)]) {
      ++x;
      continue;
    }
    const int begin = x;
    while (x < columns && inkFree[static_cast<std::size_t>(x)]) ++x;
    runs.push_back({begin, x});
  }
  return runs;
}

// The least width of an ink-free run that is a space on this line: minGap,
// or more when the line's own gaps say so (a monospaced font, see
// RestoreSpaces). The gaps between the line's first and last ink, in order of
// width, are read from minGap up: at the first step up by kWordGapStep or
// more, the gaps below it are the font's ordinary ones.
float SpaceWidth(const std::vector<Run>& runs, std::size_t columns, float minGap) {
  std::vector<int> gaps;
  for (const Run& run : runs) {
    if (run.begin > 0 && static_cast<std::size_t>(run.end) < columns) gaps.push_back(run.end - run.begin);
  }
  std::sort(gaps.begin(), gaps.end());
  for (std::size_t k = 1; k < gaps.size(); ++k) {
    const auto gap = static_cast<float>(gaps[k]);
    if (gap >= minGap && gap >= kWordGapStep * static_cast<float>(gaps[k - 1])) return gap;
  }
  return minGap;
}

}  // namespace

LineInk MeasureInk(const cv::Mat& line) {
  cv::Mat grey;
  if (line.channels() == 1) {
    grey = line;
  } else {
    cv::cvtColor(line, grey, line.channels() == 4 ? cv::COLOR_BGRA2GRAY : cv::COLOR_BGR2GRAY);
  }
  const auto columns = static_cast<std::size_t>(grey.cols);
  LineInk result{std::vector<bool>(columns, false), 0};
  if (grey.empty()) return result;
  double darkest = 0, lightest = 0;
  cv::minMaxLoc(grey, &darkest, &lightest);
  if (lightest - darkest < kMinContrast) return result;

  cv::Mat light;
  cv::threshold(grey, light, 0, 255, cv::THRESH_BINARY | cv::THRESH_OTSU);
  const bool inkIsLight = 2 * cv::countNonZero(light) < static_cast<int>(light.total());
  cv::Mat ink = light;
  if (!inkIsLight) cv::bitwise_not(light, ink);

  int top = -1, bottom = -1, fullest = 0;
  std::vector<int> perRow(static_cast<std::size_t>(ink.rows), 0);
  for (int y = 0; y < ink.rows; ++y) {
    const int count = cv::countNonZero(ink.row(y));
    perRow[static_cast<std::size_t>(y)] = count;
    fullest = std::max(fullest, count);
    if (count == 0) continue;
    if (top < 0) top = y;
    bottom = y;
  }
  if (top < 0) return result;
  result.height = bottom - top + 1;
  // Descenders hook sideways under their neighbours (the tail of "j" reaches
  // back under the gap before it, as in "liquor jugs"), and once the picture
  // has been through a video encoder the hook and its blur eat much of a
  // space. Gaps are read above the baseline: the last row that holds a good
  // share of the line's ink. Below it only descenders have ink.
  int baseline = bottom;
  while (baseline > top && perRow[static_cast<std::size_t>(baseline)] * kBaselineShare < fullest) --baseline;

  // Each slant's ink per column; the one with the most ink-free columns
  // between the line's first and last ink wins (the least slant on a tie).
  std::size_t bestFree = 0;
  const float middleRow = static_cast<float>(ink.rows - 1) / 2;
  for (std::size_t s = 0; s < std::size(kSlants); ++s) {
    const float slant = kSlants[s];
    std::vector<int> perColumn(columns, 0);
    for (int y = top; y <= baseline; ++y) {
      const unsigned char* row = ink.ptr<unsigned char>(y);
      const int shift = static_cast<int>(std::lround(slant * (static_cast<float>(y) - middleRow)));
      for (int x = 0; x < ink.cols; ++x) {
        if (row[x] != 0) ++perColumn[static_cast<std::size_t>(std::clamp(x + shift, 0, ink.cols - 1))];
      }
    }
    std::vector<bool> freeHere(columns);
    for (std::size_t x = 0; x < columns; ++x) freeHere[x] = perColumn[x] == 0;
    const auto first = std::find(freeHere.begin(), freeHere.end(), false);
    const auto last = std::find(freeHere.rbegin(), freeHere.rend(), false).base();
    const auto freeWithin = first < last ? static_cast<std::size_t>(std::count(first, last, true)) : 0;
    if (s == 0 || freeWithin > bestFree) {
      result.freeColumns = std::move(freeHere);
      bestFree = freeWithin;
    }
  }
  return result;
}

void RestoreSpaces(std::vector<DecodedChar>& chars, const LineInk& ink, float columnsPerStep, float minGap) {
  if (ink.height <= 0) return;
  const std::vector<Run> runs = InkFreeRuns(ink.freeColumns);
  const float spaceWidth = SpaceWidth(runs, ink.freeColumns.size(), minGap * static_cast<float>(ink.height));
  // The middle of a character's steps, in columns.
  auto column = [&](const DecodedChar& c) { return (c.centre() + 0.5F) * columnsPerStep; };

  std::vector<bool> spaceBefore(chars.size(), false);
  for (std::size_t i = 1; i < chars.size(); ++i) {
    if (!SpaceAllowed(chars, i)) continue;
    const float from = column(chars[i - 1]);
    const float to = column(chars[i]);
    int widest = 0;
    // Runs are in order, so are their middles.
    auto run = std::lower_bound(runs.begin(), runs.end(), from, [](const Run& r, float x) { return r.middle() < x; });
    for (; run != runs.end() && run->middle() < to; ++run) widest = std::max(widest, run->end - run->begin);
    spaceBefore[i] = static_cast<float>(widest) >= spaceWidth;
  }

  std::vector<DecodedChar> out;
  out.reserve(chars.size() * 2);
  for (std::size_t i = 0; i < chars.size(); ++i) {
    if (spaceBefore[i]) {
      const DecodedChar& left = out.back();
      DecodedChar space{" ", (left.score + chars[i].score) / 2, left.lastStep + 1, chars[i].firstStep - 1};
      out.push_back(std::move(space));
    }
    out.push_back(std::move(chars[i]));
  }
  chars = std::move(out);
}

}  // namespace quorinth::ocr_engine
