#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace quorinth {

// The parts of an absolute http(s)/ws(s) URL that the program dials.
struct Url {
  std::string scheme;        // lower case
  std::string host;          // without brackets for IPv6 literals
  std::uint16_t port = 0;    // the scheme's default when the URL names none
  std::string target = "/";  // path and query

  bool Secure() const { return scheme == "https" || scheme == "wss"; }
};

Result<Url> ParseUrl(std::string_view text);

// 127.0.0.0/8, ::1 and "localhost": the only hosts that may be reached without TLS.
bool IsLoopbackHost(std::string_view host);

// Refuses plain-text schemes for hosts other than loopback.
Status RequireSecureUnlessLoopback(const Url& url);

}  // namespace quorinth
