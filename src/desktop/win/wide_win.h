#pragma once

#include <string>
#include <string_view>

namespace quorinth::desktop::win {

// UTF-16 text of the system (titles, paths, messages) as UTF-8; an unpaired
// surrogate becomes U+FFFD, so any text the system hands out can be shown.
std::string Utf8FromWide(std::wstring_view text);

}  // namespace quorinth::desktop::win
