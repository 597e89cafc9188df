/*
 * Tests Authenticator::VerifyIDToken against the fake provider, using keys generated once per
 * suite. Each test mints ID tokens with those keys and wraps them in a token's Extra JSON. It then
 * checks either the decoded issuer, subject, audience, expiry and claims, or the exact start of
 * the error text. Key fetches are counted through the provider's log of /jwks requests, which
 * shows when a cached key set is used and when it is fetched again. Other tests cover missing
 * id_token fields, key rotation, unusable keys and the algorithms listed in discovery.
 */
#include <gtest/gtest.h>

#include <functional>

#include "authenticator/authenticator.h"
#include "fake_provider.h"
#include "test_keys.h"

namespace quorinth::authenticator {
namespace {

using testing::B64URL;
using testing::FakeProvider;
using testing::HttpReply;
using testing::KeySetOf;
using testing::MintJWT;
using testing::TestKey;

// Current Unix time in whole seconds, shifted by offset; a negative offset gives a past time, as
// in the expired case.
std::int64_t UnixNow(std::chrono::seconds offset = {}) {
  return std::chrono::duration_cast<std::chrono::seconds>(
             (std::chrono::system_clock::now() + offset).time_since_epoch())
      .count();
}

// The ID token travels only inside Extra, as the id_token field of a serialized token response.
// Its access_token matches AccessToken.
Token WithIDToken(const std::string& idToken) {
  Token token;
  token.AccessToken = "at-with-id-token";
  token.Extra = json::Value{{"access_token", "at-with-id-token"}, {"id_token", idToken}}.dump();
  return token;
}

// A null kid leaves the header without a kid, which makes the verifier try every key in the set.
json::Value Header(const char* alg, const char* kid) {
  json::Value h = {{"alg", alg}, {"typ", "JWT"}};
  if (kid != nullptr) h["kid"] = kid;
  return h;
}

class VerifyIDTokenTest : public ::testing::Test {
 protected:
  // The keys are shared by every test in the suite. impostor reuses the kid of rsa but is never
  // put in a key set, so its signatures name a published key they do not match.
  static void SetUpTestSuite() {
    rsa = new TestKey(TestKey::RSA("rsa-1"));
    impostor = new TestKey(TestKey::RSA("rsa-1"));  // same kid, key not published
    ec256 = new TestKey(TestKey::EC("ec-1", "P-256"));
    ec384 = new TestKey(TestKey::EC("ec-384", "P-384"));
  }
  static void TearDownTestSuite() {
    delete rsa;
    delete impostor;
    delete ec256;
    delete ec384;
  }
  static inline TestKey* rsa = nullptr;
  static inline TestKey* impostor = nullptr;
  static inline TestKey* ec256 = nullptr;
  static inline TestKey* ec384 = nullptr;

  // A fresh provider per test, so each test has its own port, key set and request log.
  FakeProvider provider;

  // Claims that pass every check: issuer and audience match the provider and client, and expiry is
  // ten minutes ahead. The email claim lets tests confirm that the raw claims come through.
  json::Value Claims() const {
    return {{"iss", provider.Issuer()},
            {"sub", "user-1"},
            {"aud", FakeProvider::kClientID},
            {"exp", UnixNow(std::chrono::minutes(10))},
            {"iat", UnixNow()},
            {"email", "dev@example.test"}};
  }
  // A null value removes the claim, which is how the no-expiry case drops exp; any other value
  // replaces or adds it.
  json::Value ClaimsWith(const char* name, json::Value value) const {
    json::Value c = Claims();
    if (value.is_null()) {
      c.erase(name);
    } else {
      c[name] = std::move(value);
    }
    return c;
  }
  // Counts /jwks requests in the provider log, which records every key fetch the authenticator
  // makes.
  std::size_t KeyFetches() const { return provider.RequestsTo("/jwks").size(); }
};

// Each case builds a new Authenticator, so no key cache carries over, and compares key fetches
// before and after. Failures in parsing, algorithm, issuer, audience or time checks expect zero
// fetches, which shows they reject before any key is fetched. Signature failures and successes
// expect one.
TEST_F(VerifyIDTokenTest, Tokens) {
  provider.SetKeys(KeySetOf({rsa, ec256, ec384}));
  struct Case {
    const char* name;
    std::function<std::string()> make;
    std::string want;  // error text prefix; "" for success
    // Number of /jwks requests expected during the case; one unless set.
    std::size_t fetches = 1;
  };
  // The accepted algorithm list reported when discovery announces no signing algorithms, as in the
  // provider's default document.
  const std::string anyAlg = R"(expected ["RS256" "RS384" "RS512" "ES256" "ES384"])";
  const std::string good = MintJWT(*rsa, Header("RS256", "rsa-1"), Claims());
  const auto parts = [&](const std::string& a, const std::string& b, const std::string& c) {
    return a + "." + b + "." + c;
  };
  // Header and signature segments of a valid token, reused to splice tokens whose payload or
  // structure changed without re-signing.
  const std::string goodHeader = good.substr(0, good.find('.'));
  const std::string goodSignature = good.substr(good.rfind('.') + 1);

  const std::vector<Case> cases = {
      {"RS256", [&] { return good; }, ""},
      {"RS384", [&] { return MintJWT(*rsa, Header("RS384", "rsa-1"), Claims()); }, ""},
      {"RS512", [&] { return MintJWT(*rsa, Header("RS512", "rsa-1"), Claims()); }, ""},
      {"ES256", [&] { return MintJWT(*ec256, Header("ES256", "ec-1"), Claims()); }, ""},
      {"ES384", [&] { return MintJWT(*ec384, Header("ES384", "ec-384"), Claims()); }, ""},
      {"no kid: every key is tried", [&] { return MintJWT(*ec256, Header("ES256", nullptr), Claims()); }, ""},
      {"audience as an array with the client",
       [&] {
         // The array passes because it contains the client ID, even though it is not the first
         // entry.
         return MintJWT(*rsa, Header("RS256", "rsa-1"), ClaimsWith("aud", {"api", FakeProvider::kClientID}));
       },
       ""},
      {"not yet valid within the clock leeway",
       [&] { return MintJWT(*rsa, Header("RS256", "rsa-1"), ClaimsWith("nbf", UnixNow(std::chrono::minutes(2)))); },
       ""},

      {"another issuer",
       [&] { return MintJWT(*rsa, Header("RS256", "rsa-1"), ClaimsWith("iss", "https://evil.test/")); },
       "oidc: id token issued by a different provider, expected \"" + provider.Issuer() +
           "\" got \"https://evil.test/\"",
       0},
      {"audience without the client",
       [&] { return MintJWT(*rsa, Header("RS256", "rsa-1"), ClaimsWith("aud", "someone-else")); },
       R"(oidc: expected audience "test-client" got ["someone-else"])", 0},
      {"audience array without the client",
       [&] {
         // Neither entry is the client ID, and the expected error lists the array as received.
         return MintJWT(*rsa, Header("RS256", "rsa-1"), ClaimsWith("aud", {"a", "b"}));
       },
       R"(oidc: expected audience "test-client" got ["a" "b"])", 0},
      {"expired",
       [&] { return MintJWT(*rsa, Header("RS256", "rsa-1"), ClaimsWith("exp", UnixNow(-std::chrono::minutes(1)))); },
       "oidc: token is expired (Token Expiry: ", 0},
      {"no expiry", [&] { return MintJWT(*rsa, Header("RS256", "rsa-1"), ClaimsWith("exp", nullptr)); },
       "oidc: id token has no \"exp\" claim", 0},
      {"not valid before an hour from now",
       [&] { return MintJWT(*rsa, Header("RS256", "rsa-1"), ClaimsWith("nbf", UnixNow(std::chrono::hours(1)))); },
       "oidc: current time ", 0},

      {"signed by another key with a published kid",
       [&] { return MintJWT(*impostor, Header("RS256", "rsa-1"), Claims()); },
       "failed to verify signature: signature does not match key \"rsa-1\""},
      {"claims changed after signing",
       [&] { return parts(goodHeader, B64URL(ClaimsWith("sub", "admin").dump()), goodSignature); },
       "failed to verify signature: signature does not match key \"rsa-1\""},
      {"ES256 signature cut short",
       [&] {
         const std::string t = MintJWT(*ec256, Header("ES256", "ec-1"), Claims());
         // A P-256 signature is 64 bytes, which is 86 base64url characters. Cutting four leaves
         // 82, which decode to 61 bytes, the count in the expected error.
         return t.substr(0, t.size() - 4);
       },
       "failed to verify signature: ECDSA signature of 61 bytes, expected 64"},
      {"unknown kid", [&] { return MintJWT(*rsa, Header("RS256", "rsa-9"), Claims()); },
       "failed to verify signature: no key with kid \"rsa-9\" in the provider's key set"},
      {"EC algorithm naming an RSA key", [&] { return MintJWT(*ec256, Header("ES256", "rsa-1"), Claims()); },
       "failed to verify signature: key \"rsa-1\" is an RSA key and cannot check ES256 signatures"},
      {"RSA algorithm naming an EC key", [&] { return MintJWT(*rsa, Header("RS256", "ec-1"), Claims()); },
       "failed to verify signature: key \"ec-1\" is an EC P-256 key and cannot check RS256 signatures"},
      {"ES256 naming a P-384 key", [&] { return MintJWT(*ec256, Header("ES256", "ec-384"), Claims()); },
       "failed to verify signature: key \"ec-384\" is an EC P-384 key and cannot check ES256 signatures"},

      {"alg none", [&] { return parts(B64URL(R"({"alg":"none"})"), B64URL(Claims().dump()), ""); },
       "oidc: id token signed with unsupported algorithm, " + anyAlg + " got \"none\"", 0},
      {"HMAC with the public key as secret",
       [&] { return parts(B64URL(R"({"alg":"HS256","kid":"rsa-1"})"), B64URL(Claims().dump()), "c2ln"); },
       "oidc: id token signed with unsupported algorithm, " + anyAlg + " got \"HS256\"", 0},

      {"two parts", [&] { return goodHeader + "." + goodSignature; },
       "oidc: malformed jwt: compact JWS format must have three parts", 0},
      {"four parts", [&] { return good + ".x"; }, "oidc: malformed jwt: compact JWS format must have three parts", 0},
      {"header not base64url", [&] { return parts("e30!", B64URL(Claims().dump()), goodSignature); },
       "oidc: malformed jwt: header is not base64url", 0},
      {"padded header", [&] { return parts(goodHeader + "==", B64URL(Claims().dump()), goodSignature); },
       "oidc: malformed jwt: header is not base64url", 0},
      {"signature not base64url", [&] { return parts(goodHeader, B64URL(Claims().dump()), "a+b/"); },
       "oidc: malformed jwt: signature is not base64url", 0},
      {"header not JSON", [&] { return parts(B64URL("{alg"), B64URL(Claims().dump()), goodSignature); },
       "oidc: malformed jwt: header is not a JSON object", 0},
      {"header without alg", [&] { return parts(B64URL(R"({"kid":"rsa-1"})"), B64URL("{}"), goodSignature); },
       "oidc: malformed jwt: header has no \"alg\"", 0},
      {"critical extension",
       [&] { return parts(B64URL(R"({"alg":"RS256","crit":["exp"]})"), B64URL("{}"), goodSignature); },
       "oidc: malformed jwt: unsupported critical header parameters", 0},
      {"payload not JSON", [&] { return parts(goodHeader, B64URL("not json"), goodSignature); },
       "oidc: failed to unmarshal claims: invalid JSON", 0},
      {"payload an array", [&] { return parts(goodHeader, B64URL("[]"), goodSignature); },
       "oidc: failed to unmarshal claims: a JSON array, not an object", 0},
      {"audience a number", [&] { return MintJWT(*rsa, Header("RS256", "rsa-1"), ClaimsWith("aud", 5)); },
       "oidc: failed to unmarshal claims: claim \"aud\" is a number, not a string or an array", 0},
      {"expiry as text", [&] { return MintJWT(*rsa, Header("RS256", "rsa-1"), ClaimsWith("exp", "tomorrow")); },
       "oidc: failed to unmarshal claims: claim \"exp\" is a string, not a number", 0},
      {"expiry beyond what the clock holds",
       [&] { return MintJWT(*rsa, Header("RS256", "rsa-1"), ClaimsWith("exp", 1e300)); }, ""},
  };
  // Errors are matched by prefix because some messages go on with values that vary per run, such
  // as the expiry time.
  for (const auto& c : cases) {
    auto auth = Authenticator::New(provider.ClientSettings());
    ASSERT_TRUE(auth) << auth.error().Message();
    const std::size_t fetchesBefore = KeyFetches();
    // make runs here, so the time-based claims are read as each case runs rather than when the
    // table was built.
    auto id = (*auth)->VerifyIDToken({}, WithIDToken(c.make()));
    if (c.want.empty()) {
      ASSERT_TRUE(id) << c.name << ": " << id.error().Message();
      EXPECT_EQ(id->Issuer, provider.Issuer()) << c.name;
      EXPECT_EQ(id->Subject, "user-1") << c.name;
      EXPECT_NE(std::find(id->Audience.begin(), id->Audience.end(), "test-client"), id->Audience.end()) << c.name;
      EXPECT_GT(id->Expiry, std::chrono::system_clock::now()) << c.name;
      // Claims is searched as JSON text, so the check looks for the serialized email pair rather
      // than a parsed field.
      EXPECT_NE(id->Claims.find("\"email\":\"dev@example.test\""), std::string::npos) << c.name;
    } else {
      ASSERT_FALSE(id) << c.name;
      EXPECT_TRUE(id.error().Message().starts_with(c.want)) << c.name << ": " << id.error().Message();
    }
    // The unknown-kid case expects a single fetch, so a kid missing from a just-fetched set does
    // not trigger a second fetch here.
    EXPECT_EQ(KeyFetches() - fetchesBefore, c.fetches) << c.name;
  }
}

// Each Extra either fails to parse, lacks id_token, or holds one that is not a non-empty string,
// and all of them expect the same message.
TEST_F(VerifyIDTokenTest, NoIDToken) {
  auto auth = Authenticator::New(provider.ClientSettings());
  ASSERT_TRUE(auth) << auth.error().Message();
  for (const std::string extra :
       {"", "{}", "not json", "[]", R"({"id_token":42})", R"({"id_token":null})", R"({"id_token":""})"}) {
    Token token;
    token.AccessToken = "at-1";
    token.Extra = extra;
    auto id = (*auth)->VerifyIDToken({}, token);
    ASSERT_FALSE(id) << extra;
    EXPECT_EQ(id.error().Message(), "no id_token field in oauth2 token") << extra;
  }
}

// One authenticator is kept across calls. The second rsa-1 check uses the cached set. The new kid
// rsa-2 causes exactly one fetch, which picks up the rotated key, and the next rsa-2 check is
// served from cache again.
TEST_F(VerifyIDTokenTest, KeysAreCachedAndFetchedAgainForANewKid) {
  const TestKey rotated = TestKey::RSA("rsa-2");
  provider.SetKeys(KeySetOf({rsa}));
  auto auth = Authenticator::New(provider.ClientSettings());
  ASSERT_TRUE(auth) << auth.error().Message();

  EXPECT_TRUE((*auth)->VerifyIDToken({}, WithIDToken(MintJWT(*rsa, Header("RS256", "rsa-1"), Claims()))));
  EXPECT_TRUE((*auth)->VerifyIDToken({}, WithIDToken(MintJWT(*rsa, Header("RS256", "rsa-1"), Claims()))));
  EXPECT_EQ(KeyFetches(), 1u);

  // The provider starts signing with a new key.
  provider.SetKeys(KeySetOf({rsa, &rotated}));
  auto id = (*auth)->VerifyIDToken({}, WithIDToken(MintJWT(rotated, Header("RS256", "rsa-2"), Claims())));
  EXPECT_TRUE(id) << id.error().Message();
  EXPECT_EQ(KeyFetches(), 2u);
  EXPECT_TRUE((*auth)->VerifyIDToken({}, WithIDToken(MintJWT(rotated, Header("RS256", "rsa-2"), Claims()))));
  EXPECT_EQ(KeyFetches(), 2u);

  // A kid that the fresh set lacks too: one more look, then the refusal.
  id = (*auth)->VerifyIDToken({}, WithIDToken(MintJWT(rotated, Header("RS256", "rsa-3"), Claims())));
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().Message(), "failed to verify signature: no key with kid \"rsa-3\" in the provider's key set");
  // A kid missing after the set was cached costs one more fetch before the refusal.
  EXPECT_EQ(KeyFetches(), 3u);
}

// Each case serves one unusable key set through an override of /jwks and expects the signature
// check to say why. A new Authenticator per case keeps the previous case's set out of its cache.
TEST_F(VerifyIDTokenTest, KeySetsThatCannotVerify) {
  json::Value offCurve = ec256->PublicJWK();
  // y keeps the right length of 32 bytes but is replaced, so the point no longer lies on the
  // curve.
  offCurve["y"] = B64URL(std::string(32, '\x01'));
  json::Value shortX = ec256->PublicJWK();
  // One byte short of the 32 a P-256 coordinate must have.
  shortX["x"] = B64URL(std::string(31, '\x01'));
  json::Value encryption = rsa->PublicJWK();
  encryption["use"] = "enc";
  json::Value otherAlg = rsa->PublicJWK();
  otherAlg["alg"] = "RS512";
  // Same kid as rsa but only 1024 bits, so the size check is what rejects it.
  const TestKey small = TestKey::RSA("rsa-1", 1024);

  struct Case {
    const char* name;
    HttpReply keys;
    const TestKey* signer;
    const char* alg;
    std::string want;
  };
  // Wraps one JWK in a key set served with status 200 and the default JSON content type.
  auto set = [](const json::Value& jwk) { return HttpReply{200, "OK", json::Value{{"keys", {jwk}}}.dump()}; };
  const std::vector<Case> cases = {
      {"point off the curve", set(offCurve), ec256, "ES256",
       "failed to verify signature: key \"ec-1\" cannot be used: invalid EC public key"},
      {"coordinate too short", set(shortX), ec256, "ES256",
       "failed to verify signature: key \"ec-1\" cannot be used: coordinates of a P-256 key must be 32 bytes"},
      {"encryption key", set(encryption), rsa, "RS256",
       "failed to verify signature: key \"rsa-1\" cannot be used: a key for \"enc\", not for signatures"},
      {"key bound to another algorithm", set(otherAlg), rsa, "RS256",
       "failed to verify signature: key \"rsa-1\" is for RS512, not RS256"},
      {"RSA key too small", set(small.PublicJWK()), &small, "RS256",
       "failed to verify signature: key \"rsa-1\" cannot be used: RSA key of 1024 bits is too small"},
      {"symmetric key", set(json::Value{{"kty", "oct"}, {"kid", "rsa-1"}, {"k", "c2VjcmV0"}}), rsa, "RS256",
       "failed to verify signature: key \"rsa-1\" cannot be used: unsupported key type \"oct\""},
      {"no keys array", HttpReply{200, "OK", R"({"keys":{}})"}, rsa, "RS256",
       "failed to verify signature: fetching keys: oidc: failed to decode keys: key set has no \"keys\" array"},
      {"key set missing", HttpReply{500, "Internal Server Error", "oops", "text/plain"}, rsa, "RS256",
       "failed to verify signature: fetching keys: 500 Internal Server Error: oops"},
  };
  for (const auto& c : cases) {
    provider.Override("/jwks", c.keys);
    auto auth = Authenticator::New(provider.ClientSettings());
    ASSERT_TRUE(auth) << auth.error().Message();
    const std::string kid = c.signer->KeyID();
    auto id = (*auth)->VerifyIDToken({}, WithIDToken(MintJWT(*c.signer, Header(c.alg, kid.c_str()), Claims())));
    ASSERT_FALSE(id) << c.name;
    EXPECT_TRUE(id.error().Message().starts_with(c.want)) << c.name << ": " << id.error().Message();
  }
}

// Discovery announces RS256 and PS256, so ES256 is refused even though its key is published. PS256
// is absent from the expected error list, which names only RS256.
TEST_F(VerifyIDTokenTest, OnlyTheAlgorithmsTheProviderAnnounces) {
  provider.SetKeys(KeySetOf({rsa, ec256}));
  provider.EditDiscovery([](json::Value& d) { d["id_token_signing_alg_values_supported"] = {"RS256", "PS256"}; });
  auto auth = Authenticator::New(provider.ClientSettings());
  ASSERT_TRUE(auth) << auth.error().Message();
  EXPECT_TRUE((*auth)->VerifyIDToken({}, WithIDToken(MintJWT(*rsa, Header("RS256", "rsa-1"), Claims()))));
  auto id = (*auth)->VerifyIDToken({}, WithIDToken(MintJWT(*ec256, Header("ES256", "ec-1"), Claims())));
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().Message(),
            R"(oidc: id token signed with unsupported algorithm, expected ["RS256"] got "ES256")");
}

}  // namespace
}  // namespace quorinth::authenticator
