#pragma once

// Text encodings the OAuth 2.0 / OpenID Connect client speaks: Base64 in both
// alphabets, form encoding and the quoting of values in error texts.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorinth::authenticator::detail {

// RFC 4648 section 4: "+" and "/", padded with "=".
std::string Base64Encode(std::span<const std::uint8_t> bytes);
// RFC 4648 section 5 without padding, as JOSE and PKCE write it.
std::string Base64URLEncode(std::span<const std::uint8_t> bytes);
std::string Base64URLEncode(std::string_view bytes);
// The unpadded URL alphabet only; anything else (padding, blanks, "+", a
// length no encoder produces) is nullopt.
std::optional<std::string> Base64URLDecode(std::string_view text);

using FormValues = std::vector<std::pair<std::string, std::string>>;
// "k1=v1&k2=v2" (each part escaped by QueryEscape of core/url.h), sorted by name (values of one name keep their order).
std::string EncodeForm(FormValues values);

// A value between double quotes with quotes, backslashes and control bytes
// escaped, so an odd value from the other side still reads as one value.
std::string Quote(std::string_view text);
// ["a" "b"]
std::string QuoteList(const std::vector<std::string>& items);

// "2006-01-02 15:04:05 +0000 UTC".
std::string FormatTime(std::chrono::system_clock::time_point when);

// Seconds since the epoch as a time point, clamped to what the clock can hold,
// so a hostile number cannot overflow the conversion.
std::chrono::system_clock::time_point FromUnixSeconds(double seconds);

}  // namespace quorinth::authenticator::detail
