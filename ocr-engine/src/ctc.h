// Reading the recognition network's output: the symbol table and greedy CTC
// decoding with per-character scores (spaces.h puts back the spaces the model
// leaves out).
#ifndef QUORINTH_OCR_ENGINE_CTC_H
#define QUORINTH_OCR_ENGINE_CTC_H

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace quorinth::ocr_engine {

// The network's classes: 0 is the CTC blank, then one per line of the keys
// file, then a space.
struct Symbols {
  std::vector<std::string> classes;
  std::size_t size() const { return classes.size(); }
};

// Parses a keys file's text (one symbol per line, "\n" or "\r\n", the last
// line with or without a line end).
Symbols SymbolsFromKeys(std::string_view keysText);
std::expected<Symbols, std::string> LoadSymbols(const std::string& keysPath);

struct DecodedChar {
  std::string text;  // one symbol, UTF-8
  float score = 0;   // highest probability over the steps that emitted it
  int firstStep = 0;
  int lastStep = 0;
  float centre() const { return (static_cast<float>(firstStep) + static_cast<float>(lastStep)) / 2; }
};

// Greedy CTC over `steps` rows of `classes` probabilities (row-major): the most
// likely class per step, repeats merged, blanks dropped. A class outside the
// symbol table is dropped like a blank.
std::vector<DecodedChar> CtcGreedyDecode(const float* probs, int steps, int classes, const Symbols& symbols);

struct LineText {
  std::string text;
  std::vector<float> charScores;  // one per entry of `chars`, i.e. per symbol
  float meanScore() const;
};

LineText JoinChars(const std::vector<DecodedChar>& chars);

}  // namespace quorinth::ocr_engine

#endif  // QUORINTH_OCR_ENGINE_CTC_H
