/*
 * Builds the class table from a keys file and turns a recognition network's per-step class
 * probabilities into characters. SymbolsFromKeys maps key line k to class k + 1 and appends a
 * space class, LoadSymbols reads the file and rejects one with no key lines, CtcGreedyDecode picks
 * the best class per step and merges repeats using that table, and JoinChars concatenates the
 * decoded characters into a LineText whose meanScore averages the per-symbol scores.
 */
#include "ctc.h"

#include <algorithm>
#include <fstream>
#include <sstream>

namespace quorinth::ocr_engine {

Symbols SymbolsFromKeys(std::string_view keysText) {
  Symbols symbols;
  // Pushed first, so the first key line becomes class 1.
  symbols.classes.emplace_back();  // the CTC blank
  std::size_t start = 0;
  while (start < keysText.size()) {
    std::size_t end = keysText.find('\n', start);
    if (end == std::string_view::npos) end = keysText.size();
    std::string_view line = keysText.substr(start, end - start);
    // Dropping a trailing '\r' makes a CRLF keys file give the same symbols as an LF one.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    symbols.classes.emplace_back(line);
    // Text ending in '\n' stops here without an empty trailing symbol, but an empty line in the
    // middle still becomes an empty-string class.
    start = end + 1;
  }
  // Appended after all key lines, so the space is always the last class.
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
  // Blank plus the appended space alone gives 2, as an empty file does.
  if (symbols.size() <= 2) return std::unexpected("keys file " + keysPath + " is empty");
  return symbols;
}

std::vector<DecodedChar> CtcGreedyDecode(const float* probs, int steps, int classes, const Symbols& symbols) {
  std::vector<DecodedChar> chars;
  // Starting at the blank class means a symbol at step 0 is never merged into anything.
  int previous = 0;
  for (int t = 0; t < steps; ++t) {
    const float* row = probs + static_cast<std::ptrdiff_t>(t) * classes;
    const int best = static_cast<int>(std::max_element(row, row + classes) - row);
    const float p = row[best];
    if (best != 0 && static_cast<std::size_t>(best) < symbols.size()) {
      // A blank step resets previous to 0, so classes a, a, 0, a over four steps give two
      // characters: steps 0 and 1 merge, step 3 starts anew.
      if (best == previous && !chars.empty()) {
        chars.back().score = std::max(chars.back().score, p);
        chars.back().lastStep = t;
      } else {
        chars.push_back({symbols.classes[static_cast<std::size_t>(best)], p, t, t});
      }
    }
    // Blanks and out-of-table classes are recorded too, which is what splits a repeated symbol
    // into two characters.
    previous = best;
  }
  return chars;
}

float LineText::meanScore() const {
  // An empty line scores 0 instead of dividing by zero.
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
