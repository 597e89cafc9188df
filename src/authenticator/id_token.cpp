// ID token verification: the compact JWS, its claims against this provider and
// client, and its signature against the provider's published keys.

#include <algorithm>
#include <optional>

#include "authenticator/authenticator.h"
#include "authenticator/encoding.h"
#include "authenticator/jose.h"
#include "authenticator/responses.h"
#include "core/json.h"
#include "http/http_client.h"

namespace quorinth::authenticator {
namespace {

constexpr std::chrono::milliseconds kKeysTimeLimit = std::chrono::seconds(30);
// Clocks of the provider and of this PC disagree a little; a token that becomes
// valid a few minutes "in the future" is still accepted. Expiry gets no such
// margin: a token past its "exp" is refused.
constexpr auto kNotBeforeLeeway = std::chrono::minutes(5);

Error Malformed(std::string_view why) {
  return Errorf("oidc: malformed jwt: {}", why);
}

// The three parts of a compact JWS, decoded, and its header's members.
struct CompactJWS {
  std::string SigningInput;  // header "." payload, as received
  std::string Payload;
  std::string Signature;
  std::string Algorithm;
  std::string KeyID;
};

Result<CompactJWS> ParseCompact(std::string_view raw) {
  if (std::count(raw.begin(), raw.end(), '.') != 2) return Fail(Malformed("compact JWS format must have three parts"));
  const auto first = raw.find('.');
  const auto second = raw.find('.', first + 1);
  const std::string_view headerPart = raw.substr(0, first);
  const std::string_view payloadPart = raw.substr(first + 1, second - first - 1);
  const std::string_view signaturePart = raw.substr(second + 1);

  auto header = detail::Base64URLDecode(headerPart);
  if (!header) return Fail(Malformed("header is not base64url"));
  auto payload = detail::Base64URLDecode(payloadPart);
  if (!payload) return Fail(Malformed("payload is not base64url"));
  auto signature = detail::Base64URLDecode(signaturePart);
  if (!signature) return Fail(Malformed("signature is not base64url"));

  auto members = json::Parse(*header);
  if (!members || !members->is_object()) return Fail(Malformed("header is not a JSON object"));
  CompactJWS jws;
  const auto alg = members->find("alg");
  if (alg == members->end() || !alg->is_string()) return Fail(Malformed("header has no \"alg\""));
  jws.Algorithm = alg->get<std::string>();
  if (const auto kid = members->find("kid"); kid != members->end() && !kid->is_null()) {
    if (!kid->is_string()) return Fail(Malformed("header member \"kid\" is not a string"));
    jws.KeyID = kid->get<std::string>();
  }
  // Extensions we do not know must not be ignored when the signer says they
  // are critical (RFC 7515 section 4.1.11); we know none.
  if (members->contains("crit")) return Fail(Malformed("unsupported critical header parameters"));

  jws.SigningInput = std::string(raw.substr(0, second));
  jws.Payload = std::move(*payload);
  jws.Signature = std::move(*signature);
  return jws;
}

// A NumericDate claim (seconds since the epoch, possibly with a fraction).
Result<std::optional<std::chrono::system_clock::time_point>> TimeClaim(const json::Value& claims,
                                                                       std::string_view name) {
  const auto it = claims.find(std::string(name));
  if (it == claims.end() || it->is_null()) return std::nullopt;
  if (!it->is_number()) return Fail(Errorf("claim \"{}\" is a {}, not a number", name, json::JsonTypeName(*it)));
  return detail::FromUnixSeconds(it->get<double>());
}

Result<std::string> StringClaim(const json::Value& claims, std::string_view name) {
  const auto it = claims.find(std::string(name));
  if (it == claims.end() || it->is_null()) return std::string();
  if (!it->is_string()) return Fail(Errorf("claim \"{}\" is a {}, not a string", name, json::JsonTypeName(*it)));
  return it->get<std::string>();
}

// "aud" is one string or an array of strings (OpenID Connect Core 2).
Result<std::vector<std::string>> AudienceClaim(const json::Value& claims) {
  const auto it = claims.find("aud");
  if (it == claims.end() || it->is_null()) return std::vector<std::string>{};
  if (it->is_string()) return std::vector<std::string>{it->get<std::string>()};
  if (!it->is_array()) return Fail(Errorf("claim \"aud\" is a {}, not a string or an array", json::JsonTypeName(*it)));
  std::vector<std::string> out;
  for (const auto& item : *it) {
    if (!item.is_string()) return Fail("claim \"aud\" holds a value that is not a string");
    out.push_back(item.get<std::string>());
  }
  return out;
}

// The registered claims this client checks; `notBefore` gets "nbf" when present.
Result<IDToken> ReadClaims(const std::string& payload,
                           std::optional<std::chrono::system_clock::time_point>& notBefore) {
  auto claims = json::Parse(payload);
  if (!claims) return Fail(Wrap(std::move(claims.error()), "oidc: failed to unmarshal claims"));
  if (!claims->is_object()) {
    return Fail(Errorf("oidc: failed to unmarshal claims: a JSON {}, not an object", json::JsonTypeName(*claims)));
  }
  IDToken token;
  auto issuer = StringClaim(*claims, "iss");
  auto subject = StringClaim(*claims, "sub");
  auto audience = AudienceClaim(*claims);
  auto expiry = TimeClaim(*claims, "exp");
  auto nbf = TimeClaim(*claims, "nbf");
  Error* problem = !issuer     ? &issuer.error()
                   : !subject  ? &subject.error()
                   : !audience ? &audience.error()
                   : !expiry   ? &expiry.error()
                   : !nbf      ? &nbf.error()
                               : nullptr;
  if (problem != nullptr) return Fail(Wrap(std::move(*problem), "oidc: failed to unmarshal claims"));
  if (!*expiry) return Fail("oidc: id token has no \"exp\" claim");
  token.Issuer = std::move(*issuer);
  token.Subject = std::move(*subject);
  token.Audience = std::move(*audience);
  token.Expiry = **expiry;
  token.Claims = payload;
  notBefore = *nbf;
  return token;
}

// The algorithms this client accepts from this provider: ours, narrowed to
// those the provider says it signs ID tokens with when it says so.
std::vector<std::string> AcceptedAlgorithms(const Provider& provider) {
  std::vector<std::string> out;
  for (const auto alg : detail::kSupportedAlgorithms) {
    const auto& listed = provider.IDTokenSigningAlgs;
    if (listed.empty() || std::find(listed.begin(), listed.end(), alg) != listed.end()) out.emplace_back(alg);
  }
  return out;
}

std::vector<const detail::JsonWebKey*> KeysFor(const detail::KeySet& set, std::string_view kid) {
  std::vector<const detail::JsonWebKey*> out;
  for (const auto& key : set.Keys) {
    if (kid.empty() || key.KeyID == kid) out.push_back(&key);
  }
  return out;
}

}  // namespace

Result<IDToken> Authenticator::VerifyIDToken(std::stop_token cancel, const Token& token) const {
  std::string raw;
  if (auto extra = json::Parse(token.Extra); extra && extra->is_object()) {
    if (const auto it = extra->find("id_token"); it != extra->end() && it->is_string()) raw = it->get<std::string>();
  }
  if (raw.empty()) return Fail("no id_token field in oauth2 token");

  auto jws = ParseCompact(raw);
  if (!jws) return Fail(jws.error());
  const auto accepted = AcceptedAlgorithms(provider_);
  if (std::find(accepted.begin(), accepted.end(), jws->Algorithm) == accepted.end()) {
    return Fail(Errorf("oidc: id token signed with unsupported algorithm, expected {} got {}",
                       detail::QuoteList(accepted), detail::Quote(jws->Algorithm)));
  }

  // The claims are checked before the signature: a token for someone else, or
  // an old one, is refused without fetching keys for it.
  std::optional<std::chrono::system_clock::time_point> notBefore;
  auto id = ReadClaims(jws->Payload, notBefore);
  if (!id) return Fail(id.error());
  if (id->Issuer != provider_.Issuer) {
    return Fail(Errorf("oidc: id token issued by a different provider, expected {} got {}",
                       detail::Quote(provider_.Issuer), detail::Quote(id->Issuer)));
  }
  if (std::find(id->Audience.begin(), id->Audience.end(), settings_.ClientID) == id->Audience.end()) {
    return Fail(Errorf("oidc: expected audience {} got {}", detail::Quote(settings_.ClientID),
                       detail::QuoteList(id->Audience)));
  }
  const auto now = std::chrono::system_clock::now();
  if (id->Expiry < now) {
    return Fail(Errorf("oidc: token is expired (Token Expiry: {})", detail::FormatTime(id->Expiry)));
  }
  if (notBefore && now + kNotBeforeLeeway < *notBefore) {
    return Fail(Errorf("oidc: current time {} before the nbf (not before) time: {}", detail::FormatTime(now),
                       detail::FormatTime(*notBefore)));
  }

  if (auto st = verifySignature(cancel, jws->Algorithm, jws->KeyID, jws->SigningInput, jws->Signature); !st) {
    return Fail(Wrap(std::move(st.error()), "failed to verify signature"));
  }
  return std::move(*id);
}

Result<std::shared_ptr<const detail::KeySet>> Authenticator::keySet(std::stop_token cancel, bool refetch) const {
  if (!refetch) {
    std::lock_guard lock(keysMu_);
    if (keys_) return keys_;
  }
  http::Request request;
  request.url = provider_.JWKSURI;
  request.headers = {{"Accept", "application/json"}};
  request.timeout = kKeysTimeLimit;
  auto response = http::Send(request, cancel);
  if (!response) return Fail(Wrap(std::move(response.error()), "fetching keys"));
  if (response->status != 200) {
    return Fail(Errorf("fetching keys: {}: {}", response->statusText, detail::BodyExcerpt(response->body)));
  }
  auto parsed = detail::ParseKeySet(response->body);
  if (!parsed) return Fail(Wrap(std::move(parsed.error()), "fetching keys: oidc: failed to decode keys"));
  auto set = std::make_shared<const detail::KeySet>(std::move(*parsed));
  std::lock_guard lock(keysMu_);
  keys_ = set;
  return set;
}

Status Authenticator::verifySignature(std::stop_token cancel, std::string_view alg, std::string_view kid,
                                      std::string_view signingInput, std::string_view signature) const {
  bool fresh = false;
  {
    std::lock_guard lock(keysMu_);
    fresh = !keys_;
  }
  auto set = keySet(cancel, false);
  if (!set) return Fail(set.error());
  auto candidates = KeysFor(**set, kid);
  if (candidates.empty() && !fresh) {
    // The provider may have rotated its keys since we fetched them: look once
    // more before refusing the token.
    set = keySet(cancel, true);
    if (!set) return Fail(set.error());
    candidates = KeysFor(**set, kid);
  }
  if (candidates.empty()) {
    if (kid.empty()) return Fail("the provider's key set holds no keys");
    return Fail(Errorf("no key with kid {} in the provider's key set", detail::Quote(kid)));
  }
  std::optional<Error> failure;
  for (const auto* key : candidates) {
    auto st = detail::VerifyJWS(*key, alg, signingInput, signature);
    if (st) return {};
    failure = std::move(st.error());
  }
  if (candidates.size() > 1) return Fail(Errorf("no key in the provider's key set verifies the {} signature", alg));
  return Fail(std::move(*failure));
}

}  // namespace quorinth::authenticator
