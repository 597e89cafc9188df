#pragma once

// Host-name resolution that a caller can abandon. The system resolver cannot be
// interrupted, so the lookup runs on a thread of its own; a cancelled caller
// returns at once and the lookup's late answer is thrown away.

#include <stop_token>
#include <string>
#include <string_view>

#include "core/error.h"

namespace quorinth {

// The address of `host` as text: an IP literal (brackets around an IPv6
// literal allowed) comes back as it is, without brackets; a name resolves to its
// first IPv4 address, else its first IPv6 one. kCancelled when `token` is
// cancelled first.
Result<std::string> ResolveHost(std::string_view host, std::stop_token token = {});

// Whether `text` is an IPv4 or IPv6 address literal (an IPv6 one may stand in
// brackets, as in a URL).
bool IsIPLiteral(std::string_view text);

}  // namespace quorinth
