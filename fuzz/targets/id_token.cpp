// ID tokens as the token endpoint hands them over, checked by
// Authenticator::VerifyIDToken: the compact JWS, its claims and its signature
// against the provider's published keys, with the key cache and its refetch.
// The provider (discovery and key set) is a loopback server started once; its
// keys are made at start, so their private halves exist only in this process.
//
// Input: the first line says how the token is made, the lines after it give it.
//   raw              line 2 is the token as received
//   parts            lines 2-4: header JSON, claims JSON, signature as base64url
//                    text; the first two are written in base64url here
//   signed K P X     lines 2-3: header JSON, claims JSON, signed here with key K
//                    (kKeys below), then byte P of the token XORed with X
// In the JSON lines "$ISS" stands for the provider's issuer, whose port changes
// from run to run.
//
// Properties: a raw or parts token is never accepted (no input can hold a
// signature these keys made); a signed token is accepted only when a published
// key signed it for an algorithm the provider names and the key fits, the
// header's kid does not name another key, any change to the token leaves its
// signing input and decoded signature as they were, the issuer is the provider,
// the audience holds the client, "exp" is not past and "nbf" not more than five
// minutes ahead; an accepted token yields its own claims.

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "authenticator/authenticator.h"
#include "authenticator/encoding.h"
#include "common.h"
#include "core/json.h"
#include "fake_provider.h"
#include "test_keys.h"

namespace quorinth::fuzz {
namespace {

using authenticator::testing::B64URL;
using authenticator::testing::HttpReply;
using authenticator::testing::HttpRequest;
using authenticator::testing::LoopbackHttpServer;
using authenticator::testing::TestKey;

constexpr const char* kClientID = "fuzz-client";
// RS384 is left out: a token with a good RS384 signature must still be refused.
const std::vector<std::string> kProviderAlgorithms = {"RS256", "RS512", "ES256", "ES384"};

struct SigningKey {
  TestKey key;
  std::string_view kind;  // "RSA", "P-256" or "P-384"
  bool published;
  std::string algorithm;  // the JWK's "alg", when it names one
};

struct World {
  std::vector<SigningKey> keys;
  std::string issuer;
  std::unique_ptr<LoopbackHttpServer> server;
  std::shared_ptr<authenticator::Authenticator> auth;
};

World* world = nullptr;

std::string Substitute(std::string_view text) {
  std::string out;
  for (std::size_t at = 0;;) {
    const auto next = text.find("$ISS", at);
    out += text.substr(at, next - at);
    if (next == std::string_view::npos) return out;
    out += world->issuer;
    at = next + 4;
  }
}

std::string Extra(const std::string& idToken) {
  return json::Dump(json::Value{{"access_token", "fuzz-access-token"}, {"id_token", idToken}});
}

Result<authenticator::IDToken> Verify(const std::string& idToken) {
  authenticator::Token token;
  token.AccessToken = "fuzz-access-token";
  token.Extra = Extra(idToken);
  return world->auth->VerifyIDToken({}, token);
}

void Start() {
  world = new World;
  world->keys.push_back({TestKey::RSA("rsa-1"), "RSA", true, ""});
  world->keys.push_back({TestKey::EC("ec-1", "P-256"), "P-256", true, ""});
  world->keys.push_back({TestKey::EC("ec-384", "P-384"), "P-384", true, ""});
  // Impostors: the kid of a published key on a key nobody published.
  world->keys.push_back({TestKey::RSA("rsa-1"), "RSA", false, ""});
  world->keys.push_back({TestKey::EC("ec-1", "P-256"), "P-256", false, ""});
  world->keys.push_back({TestKey::RSA("rsa-512"), "RSA", true, "RS512"});

  json::Value set = {{"keys", json::Value::array()}};
  for (const auto& k : world->keys) {
    if (!k.published) continue;
    json::Value jwk = k.key.PublicJWK();
    if (!k.algorithm.empty()) jwk["alg"] = k.algorithm;
    set["keys"].push_back(std::move(jwk));
  }
  world->server = std::make_unique<LoopbackHttpServer>([jwks = json::Dump(set)](const HttpRequest& request) {
    if (request.Path() == "/jwks") return HttpReply{200, "OK", jwks, "application/json"};
    const std::string origin = "http://" + request.headers.at("host");
    const json::Value discovery = {
        {"issuer", origin + "/"},
        {"authorization_endpoint", origin + "/authorize"},
        {"token_endpoint", origin + "/token"},
        {"jwks_uri", origin + "/jwks"},
        {"id_token_signing_alg_values_supported", kProviderAlgorithms},
    };
    return HttpReply{200, "OK", json::Dump(discovery), "application/json"};
  });
  world->issuer = world->server->Origin() + "/";
  auto auth = authenticator::Authenticator::New({world->issuer, std::string(kClientID), "https://site.test"});
  if (!auth) Broken("no provider: {}", auth.error().Message());
  world->auth = *auth;

  // A good token, which also fills the key cache: a target that refused
  // everything would prove nothing.
  const json::Value claims = {{"iss", world->issuer}, {"aud", kClientID}, {"sub", "user-1"}, {"exp", 4102444800}};
  const std::string good =
      authenticator::testing::MintJWT(world->keys[0].key, {{"alg", "RS256"}, {"kid", "rsa-1"}}, claims);
  auto verified = Verify(good);
  if (!verified) Broken("a good token is refused: {}", verified.error().Message());
}

// Whether a signature for `alg` may be checked with `k`.
bool KeyFits(const SigningKey& k, std::string_view alg) {
  if (!k.algorithm.empty() && k.algorithm != alg) return false;
  if (alg.starts_with("RS")) return k.kind == "RSA";
  return (alg == "ES256" && k.kind == "P-256") || (alg == "ES384" && k.kind == "P-384");
}

std::optional<std::string> StringMember(const json::Value& object, const char* name) {
  const auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Why a token signed with `k` over `header` and `claims` must not have been
// accepted, or "".
std::string WhyRefuse(const SigningKey& k, const std::string& header, const std::string& claims,
                      std::chrono::system_clock::time_point before, std::chrono::system_clock::time_point after) {
  if (!k.published) return "signed with a key nobody published";
  auto h = json::Parse(header);
  auto c = json::Parse(claims);
  if (!h || !h->is_object() || !c || !c->is_object()) return "header or claims are no JSON object";
  const auto alg = StringMember(*h, "alg");
  if (!alg || std::find(kProviderAlgorithms.begin(), kProviderAlgorithms.end(), *alg) == kProviderAlgorithms.end()) {
    return "an algorithm the provider does not name";
  }
  if (!KeyFits(k, *alg)) return "a key that does not fit the algorithm";
  if (const auto kid = h->find("kid"); kid != h->end() && !kid->is_null() && *kid != "" && *kid != k.key.KeyID()) {
    return "a kid that names another key";
  }
  if (h->contains("crit")) return "critical header parameters";
  if (StringMember(*c, "iss") != world->issuer) return "another issuer";
  const auto aud = c->find("aud");
  const bool forUs =
      aud != c->end() &&
      (*aud == kClientID || (aud->is_array() && std::find(aud->begin(), aud->end(), kClientID) != aud->end()));
  if (!forUs) return "an audience without the client";
  const auto exp = c->find("exp");
  if (exp == c->end() || !exp->is_number()) return "no expiry";
  if (authenticator::detail::FromUnixSeconds(exp->get<double>()) < before) return "expired";
  if (const auto nbf = c->find("nbf"); nbf != c->end() && !nbf->is_null()) {
    if (!nbf->is_number()) return "a \"nbf\" that is no number";
    if (authenticator::detail::FromUnixSeconds(nbf->get<double>()) > after + std::chrono::minutes(5)) {
      return "not valid yet";
    }
  }
  return "";
}

// The numbers after the mode word.
std::vector<unsigned> Numbers(std::string_view line) {
  std::vector<unsigned> out;
  for (std::size_t at = line.find(' '); at != std::string_view::npos; at = line.find(' ', at + 1)) {
    unsigned value = 0;
    std::from_chars(line.data() + at + 1, line.data() + line.size(), value);
    out.push_back(value);
  }
  return out;
}

void Signed(const std::vector<std::string_view>& lines) {
  const auto numbers = Numbers(lines[0]);
  if (numbers.size() != 3 || lines.size() < 3) return;
  const SigningKey& k = world->keys[numbers[0] % world->keys.size()];
  const std::string header = Substitute(lines[1]);
  const std::string claims = Substitute(lines[2]);
  const std::string input = B64URL(header) + "." + B64URL(claims);
  auto members = json::Parse(header);
  const auto alg = members && members->is_object() ? StringMember(*members, "alg") : std::nullopt;
  const std::string signature = k.key.Sign(alg.value_or(""), input);
  const std::string made = input + "." + B64URL(signature);

  std::string token = made;
  if (numbers[2] % 256 != 0) token[numbers[1] % token.size()] ^= static_cast<char>(numbers[2]);

  const auto before = std::chrono::system_clock::now();
  auto id = Verify(token);
  const auto after = std::chrono::system_clock::now();
  if (!id) {
    FUZZ_CHECK(!id.error().Message().empty(), "refused without a reason");
    return;
  }
  if (token != made) {
    // Only the unused low bits of the signature's last character may change.
    const auto dot = token.rfind('.');
    auto decoded = authenticator::detail::Base64URLDecode(std::string_view(token).substr(dot + 1));
    FUZZ_CHECK(token.substr(0, dot) == input && decoded && *decoded == signature, "changed token {:?} accepted", token);
  }
  const std::string why = WhyRefuse(k, header, claims, before, after);
  FUZZ_CHECK(why.empty(), "accepted a token with {}: {} {}", why, header, claims);
  FUZZ_CHECK(id->Claims == claims, "claims {:?} from a token that holds {:?}", id->Claims, claims);
}

}  // namespace
}  // namespace quorinth::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quorinth::fuzz::DiscardLog();
  quorinth::fuzz::Start();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorinth;
  const auto lines = fuzz::Lines(fuzz::AsText(data, size));
  if (lines.size() < 2) return 0;
  std::string token;
  if (lines[0] == "raw") {
    token = std::string(lines[1]);
  } else if (lines[0] == "parts" && lines.size() >= 4) {
    token = fuzz::B64URL(fuzz::Substitute(lines[1])) + "." + fuzz::B64URL(fuzz::Substitute(lines[2])) + "." +
            std::string(lines[3]);
  } else if (lines[0].starts_with("signed ")) {
    fuzz::Signed(lines);
    return 0;
  } else {
    return 0;
  }
  auto id = fuzz::Verify(token);
  FUZZ_CHECK(!id, "accepted a token nobody here signed: {:?}", token);
  return 0;
}
