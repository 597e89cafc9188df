#pragma once

// The signing side of JOSE as far as ID tokens need it: a provider's JSON Web
// Key Set as OpenSSL keys, and the check of one JWS signature with them. All
// cryptography is OpenSSL's (EVP); this file only moves bytes into its shapes.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/types.h>

#include "core/error.h"

namespace quorinth::authenticator::detail {

// The algorithms an ID token may be signed with here.
inline constexpr std::array<std::string_view, 5> kSupportedAlgorithms = {"RS256", "RS384", "RS512", "ES256", "ES384"};
bool IsSupportedAlgorithm(std::string_view alg);

struct JsonWebKey {
  std::string KeyID;      // "kid"
  std::string KeyType;    // "kty": "RSA" or "EC"
  std::string Curve;      // "crv" of an EC key
  std::string Algorithm;  // "alg" when the set names one
  std::shared_ptr<EVP_PKEY> Key;
  std::string Problem;  // why the key cannot be used (then Key is null)
};

struct KeySet {
  std::vector<JsonWebKey> Keys;
};

// {"keys": [...]}. Keys this client cannot use (other types or curves,
// encryption keys, broken members) stay in the set with their Problem, so a
// token naming one is told why it failed.
Result<KeySet> ParseKeySet(std::string_view text);

// Checks `signature` (the decoded third part of a compact JWS) over
// `signingInput` with `key` for the header's `alg`: RSASSA-PKCS1-v1_5 for RS*,
// ECDSA with the raw r||s form of RFC 7518 for ES*. A key of another type or
// curve, or one that names another algorithm, is refused before any check.
Status VerifyJWS(const JsonWebKey& key, std::string_view alg, std::string_view signingInput,
                 std::string_view signature);

// Bytes from the operating system's cryptographic random source.
Result<std::vector<std::uint8_t>> RandomBytes(std::size_t count);

std::array<std::uint8_t, 32> SHA256(std::string_view data);

}  // namespace quorinth::authenticator::detail
