#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// The name-value pairs of a form-encoded query ("a=1&b=x+y%21"), in order, with
// "+" read as a blank and percent escapes decoded. A bad escape is an error.
Result<std::vector<std::pair<std::string, std::string>>> ParseQuery(std::string_view query);

// The first value of `name` in `query`, or empty.
std::string QueryValue(const std::vector<std::pair<std::string, std::string>>& query, std::string_view name);

// Form encoding of one value: unreserved characters kept, a blank as "+", all
// else as %XX.
std::string QueryEscape(std::string_view value);

}  // namespace quorinth
