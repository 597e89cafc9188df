#pragma once

// A Windows program receives one command-line string and its C runtime splits
// it back into arguments. This builds that string so that each argument comes
// back out unchanged; it is plain text work, so it is built and tested on
// every platform.

#include <string>
#include <string_view>
#include <vector>

namespace quorinth {

// `arg` appended to `line`, quoted when it needs to be: inside quotes,
// backslashes are doubled only where a quote follows them.
void AppendQuoted(std::string& line, std::string_view arg);

// The program and its arguments as one command line, separated by spaces.
std::string QuoteCommandLine(std::string_view program, const std::vector<std::string>& args);

}  // namespace quorinth
