/*
 * Quotes arguments so that the Windows C runtime splits the line back into them unchanged.
 */
#include "core/command_line.h"

namespace quorinth {

void AppendQuoted(std::string& line, std::string_view arg) {
  // An empty arg is quoted too, giving "".
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) {
    line += arg;
    return;
  }
  line += '"';
  std::size_t backslashes = 0;
  for (const char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes need doubling only before a quote, plus one more to escape it: a\"b comes out as
    // "a\\\"b".
    line.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    line += c;
  }
  // Before the closing quote, each one doubled so the quote stays a quote.
  line.append(backslashes * 2, '\\');
  line += '"';
}

std::string QuoteCommandLine(std::string_view program, const std::vector<std::string>& args) {
  std::string line;
  AppendQuoted(line, program);
  for (const auto& arg : args) {
    line += ' ';
    AppendQuoted(line, arg);
  }
  return line;
}

}  // namespace quorinth
