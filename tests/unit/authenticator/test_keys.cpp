/*
 * Generates RSA and EC key pairs with OpenSSL and uses them to mint compact JWTs for tests. A
 * TestKey holds an owned EVP_PKEY with its kid and curve name, and an empty curve marks an RSA
 * key. PublicJWK exports the public half as a JWK, and KeySetOf gathers several into a JWKS.
 * MintJWT signs the header and payload through Sign, which turns ECDSA output from DER into the
 * fixed-width form JWS uses.
 */
#include "test_keys.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>

#include <stdexcept>

namespace quorinth::authenticator::testing {
namespace {

// A null key means generation failed and throws. Otherwise the key is freed with EVP_PKEY_free
// when the last shared copy goes.
std::shared_ptr<EVP_PKEY> Own(EVP_PKEY* key) {
  if (key == nullptr) throw std::runtime_error("key generation failed");
  return std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
}

// Returns a parameter as big-endian bytes. Width 0 uses the minimal length, as for RSA n and e. A
// positive width left-pads with zeros, which EC coordinates need because a coordinate with leading
// zero bytes would otherwise come out short, e.g. 31 bytes instead of 32.
std::string BigNumParam(EVP_PKEY* key, const char* name, int width = 0) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) throw std::runtime_error(std::string("no key parameter ") + name);
  const int size = width > 0 ? width : BN_num_bytes(bn);
  std::string out(static_cast<std::size_t>(size), '\0');
  BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(out.data()), size);
  BN_free(bn);
  return out;
}

// Chooses the hash by suffix: RS256 and ES256 give SHA-256, RS384 and ES384 give SHA-384, and
// anything else gets SHA-512.
const EVP_MD* DigestOf(std::string_view alg) {
  if (alg.ends_with("256")) return EVP_sha256();
  if (alg.ends_with("384")) return EVP_sha384();
  return EVP_sha512();
}

}  // namespace

// The empty curve name marks this key as RSA for PublicJWK and Sign.
TestKey TestKey::RSA(std::string kid, int bits) {
  return TestKey(std::move(kid), "", Own(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<std::size_t>(bits))));
}

TestKey TestKey::EC(std::string kid, std::string curve) {
  return TestKey(std::move(kid), curve, Own(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve.c_str())));
}

json::Value TestKey::PublicJWK() const {
  if (curve_.empty()) {
    return json::Value{{"kty", "RSA"},
                       {"kid", kid_},
                       {"use", "sig"},
                       {"n", B64URL(BigNumParam(key_.get(), OSSL_PKEY_PARAM_RSA_N))},
                       {"e", B64URL(BigNumParam(key_.get(), OSSL_PKEY_PARAM_RSA_E))}};
  }
  // Coordinate width in bytes: 32 for P-256 and 48 for any other curve, which covers P-384.
  const int width = curve_ == "P-256" ? 32 : 48;
  return json::Value{{"kty", "EC"},
                     {"kid", kid_},
                     {"crv", curve_},
                     {"x", B64URL(BigNumParam(key_.get(), OSSL_PKEY_PARAM_EC_PUB_X, width))},
                     {"y", B64URL(BigNumParam(key_.get(), OSSL_PKEY_PARAM_EC_PUB_Y, width))}};
}

std::string TestKey::Sign(std::string_view alg, std::string_view input) const {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::size_t length = 0;
  std::string der;
  if (EVP_DigestSignInit(ctx, nullptr, DigestOf(alg), nullptr, key_.get()) != 1 ||
      EVP_DigestSign(ctx, nullptr, &length, reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1) {
    EVP_MD_CTX_free(ctx);
    throw std::runtime_error("signing failed");
  }
  // The first EVP_DigestSign call, with a null buffer, gave only an upper bound. The second call
  // sets the real length, so the string is resized again, and RSA signatures are returned as
  // produced.
  der.resize(length);
  EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(der.data()), &length,
                 reinterpret_cast<const unsigned char*>(input.data()), input.size());
  der.resize(length);
  EVP_MD_CTX_free(ctx);
  if (curve_.empty()) return der;

  // DER SEQUENCE { r, s } to the fixed-width r||s that JOSE wants.
  const int width = curve_ == "P-256" ? 32 : 48;
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  // r and s are each left-padded to width and concatenated, giving 64 bytes for P-256 and 96 for
  // P-384.
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
  std::string raw(static_cast<std::size_t>(2 * width), '\0');
  BN_bn2binpad(ECDSA_SIG_get0_r(sig), reinterpret_cast<unsigned char*>(raw.data()), width);
  BN_bn2binpad(ECDSA_SIG_get0_s(sig), reinterpret_cast<unsigned char*>(raw.data()) + width, width);
  ECDSA_SIG_free(sig);
  return raw;
}

// EVP_EncodeBlock writes 4 characters per 3 input bytes plus a terminating NUL, hence the extra
// byte. Padding is then dropped, and '+' and '/' become '-' and '_'. For 64 bytes that is 88
// characters ending in two '=' signs, trimmed to 86.
std::string B64URL(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

// Returns the raw 32-byte digest, not hex text.
std::string SHA256(std::string_view data) {
  std::string out(32, '\0');
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(out.data()), &length, EVP_sha256(), nullptr);
  return out;
}

std::string KeySetOf(const std::vector<const TestKey*>& keys) {
  json::Value set = {{"keys", json::Value::array()}};
  for (const auto* key : keys) set["keys"].push_back(key->PublicJWK());
  return set.dump();
}

// The signature covers the exact base64url header and payload joined by a dot. The header's alg
// picks the hash, and a missing alg falls through to SHA-512 in DigestOf.
std::string MintJWT(const TestKey& key, const json::Value& header, const json::Value& claims) {
  const std::string input = B64URL(header.dump()) + "." + B64URL(claims.dump());
  const std::string alg = header.value("alg", "");
  return input + "." + B64URL(key.Sign(alg, input));
}

}  // namespace quorinth::authenticator::testing
