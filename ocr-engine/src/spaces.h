// The spaces between Latin words that the recognition model leaves out, put
// back from the line's own picture.
#ifndef QUORINTH_OCR_ENGINE_SPACES_H
#define QUORINTH_OCR_ENGINE_SPACES_H

#include <vector>

#include <opencv2/core.hpp>

#include "ctc.h"

namespace quorinth::ocr_engine {

// What the gaps between words are measured with: which columns of a line's
// picture hold no ink, and how high its ink is.
struct LineInk {
  std::vector<bool> freeColumns;  // one per column of the picture
  int height = 0;                 // rows from the top of the ink to its bottom; 0: no ink
};

// Measures the ink of a line's picture (8-bit, grey or BGR). Ink is the darker
// or the lighter of the picture's two tones (Otsu's threshold), whichever
// covers less of it: text never fills most of its line. Italic text is
// straightened first, since its slanted strokes fill the columns of the gaps
// between its words: of a few slants about the middle row (upright included),
// the one that leaves the most ink-free columns between the line's first and
// last ink. Columns are judged above the baseline (the last row with a third
// of the fullest row's ink), since a descender's tail hooks under the gap
// before it; the height counts the descenders too. A picture without contrast
// has no text to measure gaps by: no ink.
LineInk MeasureInk(const cv::Mat& line);

// Puts back the spaces the model leaves out between Latin characters.
//
// The network emits a character at one or two output steps somewhere inside
// its glyph, so the distance between two neighbours' steps says little about
// the gap between them: it follows their widths ("mp" far, "il" close) and
// where in each glyph the step fell. The picture says it directly: a space is
// a run of ink-free columns between the two characters' steps at least
// `minGap` times as wide as the line's ink is high. Ordinary gaps between the
// glyphs of a word are a few hundredths of the text's height up to about a
// quarter; a space is the font's space width, about a third of an em, and
// more. A narrow glyph of a monospaced font (i, l, r, j, :) sits in a wide
// cell and leaves a gap as wide as a tight space of a proportional one, but
// that font's word spaces are a cell wider still: when the line's own gaps
// above the limit part at a clear step, the limit moves up to the step. A run
// belongs to the pair of characters whose steps its middle lies between: a
// thin glyph emitted in the gap before it ("13 lazy") does not move the gap to
// the wrong pair.
//
// Step t of the network's output covers columns [t, t + 1) * columnsPerStep
// of the picture `ink` measures. English puts no space before a closing mark
// (. , : ; ! ? ) ] } %), after an opening one (( [ {) or around the separator
// of a number (12:07, 4.5, 48,210), however wide the gap: a narrow mark in a
// monospaced font leaves one. Only pairs with a letter or digit on one side
// are considered. The model's own spaces stay. The inserted space's score is
// the mean of its neighbours'.
void RestoreSpaces(std::vector<DecodedChar>& chars, const LineInk& ink, float columnsPerStep, float minGap);

}  // namespace quorinth::ocr_engine

#endif  // QUORINTH_OCR_ENGINE_SPACES_H
