#pragma once

// Host-name resolution that a caller can abandon. The system resolver cannot be
// interrupted, so the lookup runs on a thread of its own; a cancelled caller
// returns at once and the lookup's late answer is thrown away.

#include <array>
#include <cstdint>
#include <optional>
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

// An IP address literal read into its bytes (network order; an IPv4 address
// fills the first four).
struct IPAddress {
  int Version = 4;  // 4 or 6
  std::array<std::uint8_t, 16> Bytes{};

  // 127.0.0.0/8 or ::1.
  [[nodiscard]] bool IsLoopback() const;
};

// `text` (no brackets) read as an IPv4 or IPv6 literal, in the system's own
// notation rules; nullopt when it is neither.
std::optional<IPAddress> ParseIPAddress(std::string_view text);

// Whether `text` is an IPv4 or IPv6 address literal (an IPv6 one may stand in
// brackets, as in a URL).
bool IsIPLiteral(std::string_view text);

}  // namespace quorinth
