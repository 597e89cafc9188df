#pragma once

// The sign-in's URL scheme as an installer registers it on Windows: for the
// current user, opening "<scheme>://…" starts the executable with the URL as
// its one argument. The program itself never registers it; installers and
// their tests call these.

#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"

namespace quorinth::platform {

// Writes HKEY_CURRENT_USER\Software\Classes\<scheme>: its default value
// `description`, an empty "URL Protocol" value, and the command of
// shell\open\command: the executable's path and "%1", each in double quotes.
// The scheme must be a URL scheme name (a letter, then letters, digits, "+",
// "-" or "."), the executable an absolute path.
Status RegisterURLScheme(std::string_view scheme, std::string_view description,
                         const std::filesystem::path& executable);

// The registered command, as written; kNotFound when the scheme has none.
Result<std::string> URLSchemeCommand(std::string_view scheme);

// Removes the scheme's key with everything under it; kNotFound when there is none.
Status UnregisterURLScheme(std::string_view scheme);

// The command RegisterURLScheme writes for `executable`.
std::string URLSchemeCommandFor(const std::filesystem::path& executable);

}  // namespace quorinth::platform
