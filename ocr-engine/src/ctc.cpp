#include "ctc.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <sstream>

namespace quorinth::ocr_engine {

namespace {

bool IsPrintableAscii(const std::string& s) {
  return s.size() == 1 && s[0] > ' ' && s[0] < 0x7f;
}

bool IsAsciiAlnum(const std::string& s) {
  if (s.size() != 1) return false;
  const char c = s[0];
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool SpaceCandidate(const DecodedChar& a, const DecodedChar& b) {
  return IsPrintableAscii(a.text) && IsPrintableAscii(b.text) && (IsAsciiAlnum(a.text) || IsAsciiAlnum(b.text));
}

// Advance widths of printable ASCII ('!' to '~') in hundredths of an em, as
// in DejaVu Sans; most sans-serif fonts are within a few hundredths.
constexpr unsigned char kAdvances[94] = {
    40, 46, 84, 64, 95, 78, 27, 39, 39, 50, 84, 32, 36, 32, 34, 64,   // !"#$%&'()*+,-./0
    64, 64, 64, 64, 64, 64, 64, 64, 64, 34, 34, 84, 84, 84, 53, 100,  // 123456789:;<=>?@
    68, 69, 70, 77, 63, 58, 77, 75, 29, 29, 66, 56, 86, 75, 79, 60,   // ABCDEFGHIJKLMNOP
    79, 69, 63, 61, 73, 68, 99, 69, 61, 69, 39, 34, 39, 84, 50, 50,   // QRSTUVWXYZ[\]^_`
    61, 63, 55, 63, 62, 35, 63, 63, 28, 28, 58, 28, 97, 63, 61, 63,   // abcdefghijklmnop
    63, 41, 52, 39, 63, 59, 82, 59, 59, 52, 64, 34, 64, 84,           // qrstuvwxyz{|}~
};
constexpr float kSpaceAdvance = 0.32F;
constexpr float kMonospaceAdvance = 0.60F;
constexpr std::size_t kMinPairsForMonospace = 6;
// Lines are recognised 48 pixels high at 8 pixels a step, and the detector's
// boxes give the text a similar share of that height whatever its size: about
// 6.5 steps per em. A short word's few pairs are weighed against that as if
// it had been seen over one more em.
constexpr float kTypicalStepsPerEm = 6.5F;
constexpr float kPriorWeightEm = 1.0F;

float Advance(char c) {
  return static_cast<float>(kAdvances[c - '!']) / 100;
}

float Median(std::vector<float> values) {
  const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), middle, values.end());
  return *middle;
}

}  // namespace

Symbols SymbolsFromKeys(std::string_view keysText) {
  Symbols symbols;
  symbols.classes.emplace_back();  // the CTC blank
  std::size_t start = 0;
  while (start < keysText.size()) {
    std::size_t end = keysText.find('\n', start);
    if (end == std::string_view::npos) end = keysText.size();
    std::string_view line = keysText.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    symbols.classes.emplace_back(line);
    start = end + 1;
  }
  symbols.classes.emplace_back(" ");
  return symbols;
}

std::expected<Symbols, std::string> LoadSymbols(const std::string& keysPath) {
  std::ifstream in(keysPath, std::ios::binary);
  if (!in) return std::unexpected("cannot open keys file " + keysPath);
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::unexpected("cannot read keys file " + keysPath);
  Symbols symbols = SymbolsFromKeys(text.str());
  if (symbols.size() <= 2) return std::unexpected("keys file " + keysPath + " is empty");
  return symbols;
}

std::vector<DecodedChar> CtcGreedyDecode(const float* probs, int steps, int classes, const Symbols& symbols) {
  std::vector<DecodedChar> chars;
  int previous = 0;
  for (int t = 0; t < steps; ++t) {
    const float* row = probs + static_cast<std::ptrdiff_t>(t) * classes;
    const int best = static_cast<int>(std::max_element(row, row + classes) - row);
    const float p = row[best];
    if (best != 0 && static_cast<std::size_t>(best) < symbols.size()) {
      if (best == previous && !chars.empty()) {
        chars.back().score = std::max(chars.back().score, p);
        chars.back().lastStep = t;
      } else {
        chars.push_back({symbols.classes[static_cast<std::size_t>(best)], p, t, t});
      }
    }
    previous = best;
  }
  return chars;
}

void RestoreSpaces(std::vector<DecodedChar>& chars, float gapFactor) {
  struct Pair {
    std::size_t right;   // index of the pair's right character
    float observed;      // steps between the two centres
    float proportional;  // expected distance, em, from advance widths
  };
  std::vector<Pair> pairs;
  for (std::size_t i = 1; i < chars.size(); ++i) {
    if (!SpaceCandidate(chars[i - 1], chars[i])) continue;
    const float expected = (Advance(chars[i - 1].text[0]) + Advance(chars[i].text[0])) / 2;
    pairs.push_back({i, chars[i].centre() - chars[i - 1].centre(), expected});
  }
  if (pairs.empty()) return;

  // Fits one width model to the line: the scale starts at the median ratio
  // and is refined twice from the pairs not taken for spaces (quantised steps
  // make a single ratio coarse), each time drawn towards the typical scale. `spread` is the mean distance of the
  // within-word pairs from the model.
  struct Fit {
    std::vector<bool> space;
    float spread = 0;
  };
  auto fit = [&](bool proportional) {
    const float spaceWidth = proportional ? kSpaceAdvance : kMonospaceAdvance;
    auto expected = [&](const Pair& p) { return proportional ? p.proportional : kMonospaceAdvance; };
    std::vector<float> ratios;
    for (const Pair& p : pairs) ratios.push_back(p.observed / expected(p));
    float expectedAll = 0;
    for (const Pair& p : pairs) expectedAll += expected(p);
    float scale = (Median(ratios) * expectedAll + kTypicalStepsPerEm * kPriorWeightEm) / (expectedAll + kPriorWeightEm);
    Fit result;
    for (int round = 0; round < 3; ++round) {
      result = Fit{std::vector<bool>(pairs.size()), 0};
      float observedSum = 0, expectedSum = 0, spreadSum = 0;
      for (std::size_t k = 0; k < pairs.size(); ++k) {
        const float gap = pairs[k].observed / scale - expected(pairs[k]);
        result.space[k] = gap >= gapFactor * spaceWidth;
        if (!result.space[k]) {
          observedSum += pairs[k].observed;
          expectedSum += expected(pairs[k]);
          spreadSum += std::abs(gap);
        }
      }
      const std::size_t words =
          pairs.size() - static_cast<std::size_t>(std::count(result.space.begin(), result.space.end(), true));
      result.spread = words > 0 ? spreadSum / static_cast<float>(words) : 0;
      scale = (observedSum + kTypicalStepsPerEm * kPriorWeightEm) / (expectedSum + kPriorWeightEm);
    }
    return result;
  };
  const Fit proportional = fit(true);
  const Fit monospace = fit(false);
  // A few pairs fit any one width once an outlier is called a space, so a
  // short line keeps the proportional widths.
  const std::size_t monospaceWords =
      pairs.size() - static_cast<std::size_t>(std::count(monospace.space.begin(), monospace.space.end(), true));
  const Fit& chosen =
      monospaceWords >= kMinPairsForMonospace && monospace.spread < proportional.spread ? monospace : proportional;

  std::vector<bool> spaceBefore(chars.size(), false);
  for (std::size_t k = 0; k < pairs.size(); ++k) spaceBefore[pairs[k].right] = chosen.space[k];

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

float LineText::meanScore() const {
  if (charScores.empty()) return 0;
  float sum = 0;
  for (float s : charScores) sum += s;
  return sum / static_cast<float>(charScores.size());
}

LineText JoinChars(const std::vector<DecodedChar>& chars) {
  LineText line;
  line.charScores.reserve(chars.size());
  for (const DecodedChar& c : chars) {
    line.text += c.text;
    line.charScores.push_back(c.score);
  }
  return line;
}

}  // namespace quorinth::ocr_engine
