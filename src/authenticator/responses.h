#pragma once

// The provider's answers read into our records: the discovery document, token
// endpoint responses and user information. Pure functions of the received text,
// so that every odd answer can be tried without a server.

#include <chrono>
#include <string>
#include <string_view>

#include "authenticator/authenticator.h"
#include "core/error.h"

namespace quorinth::authenticator::detail {

// An OpenID Connect discovery document. The caller compares the issuer.
Result<Provider> ParseDiscovery(std::string_view body);

// A token endpoint's answer (RFC 6749 sections 5.1 and 5.2). An error answer
// reads "oauth2: cannot fetch token: <status>\nResponse: <error members>", with
// only the provider's "error", "error_description" and "error_uri" repeated, so
// nothing sent in the request comes back in the text. Every token received is
// registered with the log as a secret.
Result<Token> ParseTokenResponse(long status, std::string_view statusText, std::string_view body,
                                 std::chrono::system_clock::time_point now);

Result<UserInfoResponse> ParseUserInfo(std::string_view body);

// The start of a response body for an error text, with every registered secret
// masked.
std::string BodyExcerpt(std::string_view body);

}  // namespace quorinth::authenticator::detail
