#pragma once

// Signing keys made with OpenSSL for the tests, their public JWKs, and ID
// tokens signed with them: what a provider does, written independently of the
// client's own code.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/types.h>

#include "core/json.h"

namespace quorinth::authenticator::testing {

class TestKey {
 public:
  static TestKey RSA(std::string kid, int bits = 2048);
  // curve: "P-256" or "P-384".
  static TestKey EC(std::string kid, std::string curve);

  [[nodiscard]] const std::string& KeyID() const { return kid_; }
  // The public half as a JWK, with "kid".
  [[nodiscard]] json::Value PublicJWK() const;
  // The JOSE signature of `input` for `alg` (r||s for ECDSA).
  [[nodiscard]] std::string Sign(std::string_view alg, std::string_view input) const;

 private:
  TestKey(std::string kid, std::string curve, std::shared_ptr<EVP_PKEY> key)
      : kid_(std::move(kid)), curve_(std::move(curve)), key_(std::move(key)) {}
  std::string kid_;
  std::string curve_;  // empty for RSA
  std::shared_ptr<EVP_PKEY> key_;
};

std::string B64URL(std::string_view bytes);
std::string SHA256(std::string_view data);

// {"keys": [...]} of the public halves.
std::string KeySetOf(const std::vector<const TestKey*>& keys);

// header.payload.signature, with `header` and `claims` written as given.
std::string MintJWT(const TestKey& key, const json::Value& header, const json::Value& claims);

}  // namespace quorinth::authenticator::testing
