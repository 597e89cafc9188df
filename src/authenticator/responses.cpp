#include "authenticator/responses.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "authenticator/encoding.h"
#include "core/json.h"
#include "core/log.h"

namespace quorinth::authenticator::detail {
namespace {

constexpr std::size_t kExcerptBytes = 512;

// A member found as the records of core/json.h find theirs (an exact match,
// else one that differs only in letter case), so that a response's fields read
// here agree with the same response decoded into a record (the user-info
// claims into a Profile).
const json::Value* Member(const json::Value& object, std::string_view name) {
  const json::Value* value = json::FindKey(object, name);
  return value == nullptr || value->is_null() ? nullptr : value;
}

// An optional string member; "" when absent or null.
Result<std::string> StringMember(const json::Value& object, std::string_view name) {
  const json::Value* value = Member(object, name);
  if (value == nullptr) return std::string();
  if (!value->is_string()) {
    return Fail(Errorf("member \"{}\" is a {}, not a string", name, json::JsonTypeName(*value)));
  }
  return value->get<std::string>();
}

Result<json::Value> ParseObject(std::string_view body) {
  auto doc = json::Parse(body);
  // The parser's message quotes the text it stopped in, which can be a whole
  // token the provider echoed.
  if (!doc) return Fail(log::Redact(doc.error().Message()));
  if (!doc->is_object()) return Fail(Errorf("a JSON {}, not an object", json::JsonTypeName(*doc)));
  return doc;
}

// "expires_in" as a number of seconds; providers write it as a number, a few as
// a string of digits. Anything that is no number is an error.
Result<double> ExpiresIn(const json::Value& object) {
  const json::Value* value = Member(object, "expires_in");
  if (value == nullptr) return 0.0;
  if (value->is_number()) return value->get<double>();
  if (value->is_string()) {
    const auto& text = value->get_ref<const std::string&>();
    long long seconds = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    if (ec == std::errc{} && end == text.data() + text.size()) return static_cast<double>(seconds);
  }
  return Fail(Errorf("member \"expires_in\" is not a number: {}", log::Redact(value->dump())));
}

Error RetrieveError(std::string_view statusText, std::string_view body) {
  std::string response;
  if (auto doc = ParseObject(body)) {
    json::Value members = json::Value::object();
    for (const char* name : {"error", "error_description", "error_uri"}) {
      if (const json::Value* v = Member(*doc, name); v != nullptr && v->is_string()) members[name] = *v;
    }
    if (!members.empty()) response = log::Redact(json::Dump(members));
  }
  if (response.empty()) response = BodyExcerpt(body);
  // The status line's reason phrase is the provider's text too.
  return Errorf("oauth2: cannot fetch token: {}\nResponse: {}", log::Redact(statusText), response);
}

}  // namespace

std::string BodyExcerpt(std::string_view body) {
  std::string text = log::Redact(body);
  if (text.size() > kExcerptBytes) {
    text.resize(kExcerptBytes);
    text += "...";
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text.empty() ? "(empty body)" : text;
}

Result<Provider> ParseDiscovery(std::string_view body) {
  auto doc = ParseObject(body);
  if (!doc) return Fail(Wrap(std::move(doc.error()), "oidc: failed to decode provider discovery object"));
  Provider provider;
  const std::pair<const char*, std::string*> members[] = {
      {"issuer", &provider.Issuer},
      {"authorization_endpoint", &provider.AuthorizationEndpoint},
      {"token_endpoint", &provider.TokenEndpoint},
      {"device_authorization_endpoint", &provider.DeviceAuthorizationEndpoint},
      {"userinfo_endpoint", &provider.UserInfoEndpoint},
      {"jwks_uri", &provider.JWKSURI},
  };
  for (const auto& [name, field] : members) {
    auto value = StringMember(*doc, name);
    if (!value) return Fail(Wrap(std::move(value.error()), "oidc: failed to decode provider discovery object"));
    *field = std::move(*value);
  }
  if (const json::Value* algs = Member(*doc, "id_token_signing_alg_values_supported"); algs != nullptr) {
    if (!algs->is_array()) {
      return Fail(
          "oidc: failed to decode provider discovery object: "
          "member \"id_token_signing_alg_values_supported\" is not an array");
    }
    for (const auto& alg : *algs) {
      if (!alg.is_string()) {
        return Fail(
            "oidc: failed to decode provider discovery object: "
            "member \"id_token_signing_alg_values_supported\" holds a value that is not a string");
      }
      provider.IDTokenSigningAlgs.push_back(alg.get<std::string>());
    }
  }
  // What the sign-in cannot do without.
  for (const auto& [name, field] :
       {std::pair{"authorization_endpoint", &provider.AuthorizationEndpoint},
        std::pair{"token_endpoint", &provider.TokenEndpoint}, std::pair{"jwks_uri", &provider.JWKSURI}}) {
    if (field->empty()) return Fail(Errorf("oidc: provider discovery object has no \"{}\"", name));
  }
  return provider;
}

Result<Token> ParseTokenResponse(long status, std::string_view statusText, std::string_view body,
                                 std::chrono::system_clock::time_point now) {
  if (status < 200 || status > 299) return Fail(RetrieveError(statusText, body));
  auto doc = ParseObject(body);
  if (!doc) return Fail(Wrap(std::move(doc.error()), "oauth2: cannot parse json"));
  // Some providers answer an error with 200 and an "error" member.
  if (const json::Value* code = Member(*doc, "error"); code != nullptr && code->is_string() && !code->empty()) {
    return Fail(RetrieveError(statusText, body));
  }

  Token token;
  const std::pair<const char*, std::string*> members[] = {
      {"access_token", &token.AccessToken},
      {"token_type", &token.TokenType},
      {"refresh_token", &token.RefreshToken},
  };
  for (const auto& [name, field] : members) {
    auto value = StringMember(*doc, name);
    if (!value) return Fail(Wrap(std::move(value.error()), "oauth2: cannot parse json"));
    *field = std::move(*value);
  }
  // Register what we received before anything else can print it.
  log::AddSecret(token.AccessToken);
  log::AddSecret(token.RefreshToken);
  if (const json::Value* id = Member(*doc, "id_token"); id != nullptr && id->is_string()) {
    log::AddSecret(id->get_ref<const std::string&>());
  }
  if (token.AccessToken.empty()) return Fail("oauth2: server response missing access_token");

  auto expiresIn = ExpiresIn(*doc);
  if (!expiresIn) return Fail(Wrap(std::move(expiresIn.error()), "oauth2: cannot parse json"));
  if (std::isfinite(*expiresIn) && *expiresIn > 0) {
    // A lifetime longer than 68 years is cut to that, like a 32-bit count.
    const double seconds = std::min(*expiresIn, static_cast<double>(std::numeric_limits<std::int32_t>::max()));
    token.Expiry = now + std::chrono::seconds(static_cast<std::int64_t>(seconds));
  }
  token.Extra = std::string(body);
  return token;
}

Result<UserInfoResponse> ParseUserInfo(std::string_view body) {
  auto doc = ParseObject(body);
  if (!doc) return Fail(Wrap(std::move(doc.error()), "oidc: failed to decode userinfo"));
  auto subject = StringMember(*doc, "sub");
  if (!subject) return Fail(Wrap(std::move(subject.error()), "oidc: failed to decode userinfo"));
  return UserInfoResponse{std::move(*subject), std::string(body)};
}

}  // namespace quorinth::authenticator::detail
