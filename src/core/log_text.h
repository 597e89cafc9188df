#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorinth::log {

// How much of one piece of outside text a log line shows.
inline constexpr std::size_t kOutsideTextBytes = 200;

// Text from outside the program (a viewer's message, a peer's field) made fit
// for the middle of one log line, so that it can neither forge lines nor drive
// the terminal that shows them: a backslash is doubled; line breaks, tabs and
// other control characters are written as escapes (\n, \r, \t, \x1b); bytes
// that are not UTF-8 as \xNN; Unicode's own controls, line and paragraph
// separators and direction overrides as \uNNNN. Only the first `maxBytes` bytes
// of the text are shown (cut at a character's start); a longer text ends in
// "… (N bytes)" with its whole size.
std::string Escape(std::string_view text, std::size_t maxBytes = kOutsideTextBytes);

}  // namespace quorinth::log
