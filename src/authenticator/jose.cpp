/*
 * Turns a JSON Web Key Set into OpenSSL public keys and checks JWS signatures with them.
 * ParseKeySet parses the text and passes each entry to ParseKey, which reads the string members,
 * refuses keys whose "use" is not "sig", and builds an RSA or EC key through an OSSL_PARAM builder
 * handed to FromData; an entry that fails keeps a Problem text instead of a key. VerifyJWS maps
 * the header's alg to a Scheme, matches it against the key's type, curve and named algorithm,
 * rewrites an ECDSA r||s signature as DER and runs EVP_DigestVerify. Each OpenSSL failure is read
 * and cleared through TakeOpenSSLError so a later check reports its own cause.
 */
#include "authenticator/jose.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <algorithm>

#include "authenticator/encoding.h"
#include "core/json.h"

namespace quorinth::authenticator::detail {
namespace {

// RSA keys below this size are refused: nobody should sign with one any more.
constexpr int kMinRSABits = 2048;

// Deleter overloads, one per OpenSSL type, so that Owned<T> releases each object with its matching
// free function on every return path.
struct Free {
  void operator()(BIGNUM* p) const { BN_free(p); }
  void operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); }
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
  void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); }
};
template <typename T>
using Owned = std::unique_ptr<T, Free>;

// The reason OpenSSL gave for the last failure, or `fallback`; empties the
// thread's error queue so a later check does not see a stale entry.
std::string TakeOpenSSLError(std::string_view fallback) {
  // ERR_get_error pops only the oldest entry, so the clear that follows drops whatever else is
  // still queued.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

std::shared_ptr<EVP_PKEY> Share(EVP_PKEY* key) {
  // The shared_ptr takes ownership of `key`, and EVP_PKEY_free runs when the last copy of a
  // JsonWebKey holding it goes away.
  return std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
}

// Builds a public-key-only EVP_PKEY of `type` ("RSA" or "EC") from the builder's parameters; the
// builder stays owned by the caller, and on failure `key` stays null.
Result<std::shared_ptr<EVP_PKEY>> FromData(const char* type, OSSL_PARAM_BLD* builder) {
  Owned<OSSL_PARAM> params(OSSL_PARAM_BLD_to_param(builder));
  Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  EVP_PKEY* key = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    return Fail(TakeOpenSSLError("the key's parameters were refused"));
  }
  return Share(key);
}

// A base64url member of a JWK, decoded.
Result<std::string> Member(const json::Value& jwk, std::string_view name) {
  const auto it = jwk.find(std::string(name));
  if (it == jwk.end() || !it->is_string()) return Fail(Errorf("member \"{}\" missing or not a string", name));
  auto bytes = Base64URLDecode(it->get_ref<const std::string&>());
  // An empty result is refused like a bad encoding, so n, e, x and y are never zero bytes long.
  if (!bytes || bytes->empty()) return Fail(Errorf("member \"{}\" is not base64url", name));
  return std::move(*bytes);
}

Result<std::shared_ptr<EVP_PKEY>> RSAKey(const json::Value& jwk) {
  auto n = Member(jwk, "n");
  if (!n) return Fail(n.error());
  auto e = Member(jwk, "e");
  if (!e) return Fail(e.error());
  // BN_bin2bn reads unsigned big-endian bytes, which is how a JWK writes n and e.
  Owned<BIGNUM> bn(BN_bin2bn(reinterpret_cast<const unsigned char*>(n->data()), static_cast<int>(n->size()), nullptr));
  Owned<BIGNUM> be(BN_bin2bn(reinterpret_cast<const unsigned char*>(e->data()), static_cast<int>(e->size()), nullptr));
  Owned<OSSL_PARAM_BLD> builder(OSSL_PARAM_BLD_new());
  if (!bn || !be || !builder || OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_N, bn.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_E, be.get()) != 1) {
    return Fail(TakeOpenSSLError("could not hold the RSA parameters"));
  }
  auto key = FromData("RSA", builder.get());
  if (!key) return key;
  // The size is taken from the imported key, so a 1024-bit modulus yields bits = 1024 and is
  // refused even though it parsed.
  if (const int bits = EVP_PKEY_get_bits(key->get()); bits < kMinRSABits) {
    return Fail(Errorf("RSA key of {} bits is too small", bits));
  }
  return key;
}

// Coordinate size in bytes and OpenSSL's group name of a JOSE curve.
struct Curve {
  std::string_view jose;
  const char* group;
  std::size_t size;
};
// The size is one coordinate's byte length: P-256 keys carry 32-byte x and y, P-384 keys 48-byte
// ones.
constexpr Curve kCurves[] = {{"P-256", "prime256v1", 32}, {"P-384", "secp384r1", 48}};

const Curve* FindCurve(std::string_view name) {
  for (const auto& c : kCurves) {
    if (c.jose == name) return &c;
  }
  return nullptr;
}

Result<std::shared_ptr<EVP_PKEY>> ECKey(const json::Value& jwk, std::string_view crv) {
  const Curve* curve = FindCurve(crv);
  if (curve == nullptr) return Fail(Errorf("unsupported curve {}", Quote(crv)));
  auto x = Member(jwk, "x");
  if (!x) return Fail(x.error());
  auto y = Member(jwk, "y");
  if (!y) return Fail(y.error());
  // For P-256 both coordinates must be exactly 32 bytes, giving a 65-byte point after the 0x04
  // prefix.
  if (x->size() != curve->size || y->size() != curve->size) {
    return Fail(Errorf("coordinates of a {} key must be {} bytes", curve->jose, curve->size));
  }
  // The uncompressed point form: 0x04 || x || y.
  std::string point = "\x04" + *x + *y;
  Owned<OSSL_PARAM_BLD> builder(OSSL_PARAM_BLD_new());
  if (!builder || OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, curve->group, 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) != 1) {
    return Fail(TakeOpenSSLError("could not hold the EC parameters"));
  }
  auto key = FromData("EC", builder.get());
  if (!key) return Fail(Wrap(std::move(key.error()), "invalid EC public key"));
  // The point must lie on the curve; a point off it would open the door to
  // invalid-curve tricks.
  Owned<EVP_PKEY_CTX> check(EVP_PKEY_CTX_new_from_pkey(nullptr, key->get(), nullptr));
  // EVP_PKEY_public_check tests the point against the group named above, which FromData alone does
  // not.
  if (!check || EVP_PKEY_public_check(check.get()) != 1) {
    return Fail(Errorf("invalid EC public key: {}", TakeOpenSSLError("point not on the curve")));
  }
  return key;
}

// An optional string member; a value of another type is a problem.
Result<std::string> OptionalString(const json::Value& jwk, std::string_view name) {
  const auto it = jwk.find(std::string(name));
  // Absent and null both give "", so an entry without "kty" ends in ParseKey's
  // unsupported-key-type branch.
  if (it == jwk.end() || it->is_null()) return std::string();
  if (!it->is_string()) return Fail(Errorf("member \"{}\" is not a string", name));
  return it->get<std::string>();
}

JsonWebKey ParseKey(const json::Value& jwk) {
  JsonWebKey out;
  if (!jwk.is_object()) {
    out.Problem = "not a JSON object";
    return out;
  }
  std::string use;
  // Fills the four JsonWebKey fields and the local `use`; the first member of the wrong type stops
  // parsing and its message becomes the Problem.
  for (auto [name, field] : {std::pair{"kid", &out.KeyID}, std::pair{"kty", &out.KeyType}, std::pair{"crv", &out.Curve},
                             std::pair{"alg", &out.Algorithm}, std::pair{"use", &use}}) {
    auto value = OptionalString(jwk, name);
    if (!value) {
      out.Problem = value.error().Message();
      return out;
    }
    *field = std::move(*value);
  }
  if (!use.empty() && use != "sig") {
    out.Problem = fmt::format("a key for {}, not for signatures", Quote(use));
    return out;
  }
  // Only a placeholder: each branch below either assigns a real result or returns first.
  Result<std::shared_ptr<EVP_PKEY>> key = Fail("");
  if (out.KeyType == "RSA") {
    key = RSAKey(jwk);
  } else if (out.KeyType == "EC") {
    key = ECKey(jwk, out.Curve);
  } else {
    out.Problem = fmt::format("unsupported key type {}", Quote(out.KeyType));
    return out;
  }
  if (!key) {
    out.Problem = key.error().Message();
    return out;
  }
  out.Key = std::move(*key);
  return out;
}

// The digest of an algorithm and the key it needs.
struct Scheme {
  const EVP_MD* digest = nullptr;
  std::string_view keyType;
  std::string_view curve;  // EC only
};

// Covers exactly the five names of kSupportedAlgorithms; the curve names match kCurves, so a
// lookup of scheme->curve in FindCurve finds an entry.
std::optional<Scheme> SchemeOf(std::string_view alg) {
  if (alg == "RS256") return Scheme{EVP_sha256(), "RSA", {}};
  if (alg == "RS384") return Scheme{EVP_sha384(), "RSA", {}};
  if (alg == "RS512") return Scheme{EVP_sha512(), "RSA", {}};
  if (alg == "ES256") return Scheme{EVP_sha256(), "EC", "P-256"};
  if (alg == "ES384") return Scheme{EVP_sha384(), "EC", "P-384"};
  return std::nullopt;
}

// JOSE writes an ECDSA signature as r||s, each as wide as the curve's order;
// EVP wants the DER sequence of the two integers.
Result<std::string> RawToDER(std::string_view raw, std::size_t size) {
  // For ES256 (size 32) the signature must be 64 bytes: r from the first 32, s from the last 32.
  if (raw.size() != 2 * size) {
    return Fail(Errorf("ECDSA signature of {} bytes, expected {}", raw.size(), 2 * size));
  }
  const auto* p = reinterpret_cast<const unsigned char*>(raw.data());
  Owned<ECDSA_SIG> sig(ECDSA_SIG_new());
  BIGNUM* r = BN_bin2bn(p, static_cast<int>(size), nullptr);
  BIGNUM* s = BN_bin2bn(p + size, static_cast<int>(size), nullptr);
  // Until ECDSA_SIG_set0 succeeds `sig` does not own r and s, so they are freed here by hand.
  if (!sig || r == nullptr || s == nullptr || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    return Fail(TakeOpenSSLError("could not hold the ECDSA signature"));
  }
  // With `der` null, i2d_ECDSA_SIG allocates the buffer itself; it is copied into `out` and then
  // released with OPENSSL_free.
  unsigned char* der = nullptr;
  const int length = i2d_ECDSA_SIG(sig.get(), &der);
  if (length <= 0) return Fail(TakeOpenSSLError("could not encode the ECDSA signature"));
  std::string out(reinterpret_cast<const char*>(der), static_cast<std::size_t>(length));
  OPENSSL_free(der);
  return out;
}

}  // namespace

bool IsSupportedAlgorithm(std::string_view alg) {
  return std::find(kSupportedAlgorithms.begin(), kSupportedAlgorithms.end(), alg) != kSupportedAlgorithms.end();
}

Result<KeySet> ParseKeySet(std::string_view text) {
  auto doc = json::Parse(text);
  if (!doc) return Fail(doc.error());
  // The message names the JSON type found, so an array or string at the top level is reported as
  // such.
  if (!doc->is_object()) return Fail(Errorf("key set is a JSON {}, not an object", json::JsonTypeName(*doc)));
  const auto keys = doc->find("keys");
  if (keys == doc->end() || !keys->is_array()) return Fail("key set has no \"keys\" array");
  KeySet set;
  // Every entry is kept, in order, including those that failed; only a broken document or a
  // missing "keys" array fails the whole set.
  for (const auto& jwk : *keys) set.Keys.push_back(ParseKey(jwk));
  return set;
}

Status VerifyJWS(const JsonWebKey& key, std::string_view alg, std::string_view signingInput,
                 std::string_view signature) {
  // A null Key means ParseKey recorded a Problem, which is passed on here.
  if (!key.Key) return Fail(Errorf("key {} cannot be used: {}", Quote(key.KeyID), key.Problem));
  const auto scheme = SchemeOf(alg);
  if (!scheme) return Fail(Errorf("unsupported algorithm {}", Quote(alg)));
  // A key that names no algorithm may check any algorithm of its type and curve.
  if (!key.Algorithm.empty() && key.Algorithm != alg) {
    return Fail(Errorf("key {} is for {}, not {}", Quote(key.KeyID), key.Algorithm, alg));
  }
  if (key.KeyType != scheme->keyType || (!scheme->curve.empty() && key.Curve != scheme->curve)) {
    const std::string what = key.KeyType == "EC" ? "EC " + key.Curve : key.KeyType;
    return Fail(Errorf("key {} is an {} key and cannot check {} signatures", Quote(key.KeyID), what, alg));
  }

  std::string der;
  if (scheme->keyType == "EC") {
    // The converted bytes are kept in `der`, declared at function scope, because `signature` is
    // made to view them and must stay valid until EVP_DigestVerify.
    auto converted = RawToDER(signature, FindCurve(scheme->curve)->size);
    if (!converted) return Fail(converted.error());
    der = std::move(*converted);
    signature = der;
  }

  Owned<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  // Set by EVP_DigestVerifyInit to the context's key context; it belongs to ctx and must not be
  // freed here.
  EVP_PKEY_CTX* pctx = nullptr;  // owned by ctx
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), &pctx, scheme->digest, nullptr, key.Key.get()) != 1) {
    return Fail(TakeOpenSSLError("could not start the signature check"));
  }
  // The padding is chosen explicitly so that RS* is checked only as RSASSA-PKCS1-v1_5.
  if (scheme->keyType == "RSA" && EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1) {
    return Fail(TakeOpenSSLError("could not select PKCS #1 v1.5 padding"));
  }
  const int ok = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                                  reinterpret_cast<const unsigned char*>(signingInput.data()), signingInput.size());
  if (ok != 1) {
    // 0 is a plain mismatch; a negative value a malformed signature. Either
    // way the token is not the provider's.
    ERR_clear_error();
    return Fail(Errorf("signature does not match key {}", Quote(key.KeyID)));
  }
  return {};
}

Result<std::vector<std::uint8_t>> RandomBytes(std::size_t count) {
  std::vector<std::uint8_t> bytes(count);
  // RAND_bytes takes an int count, so `count` is narrowed to int before the call.
  if (RAND_bytes(bytes.data(), static_cast<int>(count)) != 1) {
    return Fail(Errorf("could not read random bytes: {}", TakeOpenSSLError("the random source failed")));
  }
  return bytes;
}

std::array<std::uint8_t, 32> SHA256(std::string_view data) {
  std::array<std::uint8_t, 32> out{};
  unsigned int length = 0;
  // SHA-256 always yields 32 bytes, which is why `out` has a fixed size and `length` is not read.
  EVP_Digest(data.data(), data.size(), out.data(), &length, EVP_sha256(), nullptr);
  return out;
}

}  // namespace quorinth::authenticator::detail
