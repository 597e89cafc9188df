#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace quorinth::authenticator {

inline constexpr const char* kRedirectURL = "quorinth://auth/callback";

// The values the client is built with (the build's settings in the program;
// tests point them at a provider of their own).
struct Settings {
  std::string IssuerURL;  // ends with "/"
  std::string ClientID;
  std::string Audience;  // the service site's origin
};
Settings BuildSettings();

// What discovery found.
struct Provider {
  std::string Issuer;
  std::string AuthorizationEndpoint;
  std::string TokenEndpoint;
  std::string DeviceAuthorizationEndpoint;
  std::string UserInfoEndpoint;
  std::string JWKSURI;
  // "id_token_signing_alg_values_supported"; empty when the document names none.
  std::vector<std::string> IDTokenSigningAlgs;
};

// A token endpoint's answer. Extra is the whole JSON object as the provider
// sent it (text), for members such as "id_token".
struct Token {
  std::string AccessToken;
  std::string TokenType;
  std::string RefreshToken;
  std::chrono::system_clock::time_point Expiry{};  // zero: never expires
  std::string Extra;
  // True while the access token is set and not about to expire.
  bool Valid() const;
};

// A verified ID token: its claims as the JSON text of the payload.
struct IDToken {
  std::string Issuer;
  std::vector<std::string> Audience;
  std::string Subject;
  std::chrono::system_clock::time_point Expiry{};
  std::string Claims;
};

// The user-info endpoint's answer: its claims as JSON text.
struct UserInfoResponse {
  std::string Subject;
  std::string Claims;
};

class Authenticator;
namespace detail {
struct KeySet;
}

// Hands out a valid token, refreshing it at the token endpoint with the
// refresh token when it has none or it expired; keeps a rotated refresh token.
// Safe to use from several threads.
class TokenSource {
 public:
  Result<Token> GetToken(std::stop_token cancel);

 private:
  friend class Authenticator;
  TokenSource(std::shared_ptr<const Authenticator> auth, Token token);
  std::shared_ptr<const Authenticator> auth_;
  std::mutex mu_;
  // One refresh at a time: a rotating provider accepts each refresh token once,
  // so a second caller waits (cancellably) for the first one's result.
  std::condition_variable_any refreshed_;
  bool refreshing_ = false;
  Token token_;
};

// The identity provider client: discovery, the login URL (with state and a
// PKCE S256 challenge), the code exchange, refresh, user information and ID
// token verification (signature against the provider's published keys,
// issuer, audience, expiry).
class Authenticator : public std::enable_shared_from_this<Authenticator> {
 public:
  // Discovers the provider; the document's "issuer" must equal the issuer URL
  // exactly.
  static Result<std::shared_ptr<Authenticator>> New(std::stop_token cancel = {});
  static Result<std::shared_ptr<Authenticator>> New(Settings settings, std::stop_token cancel = {});

  // A fresh 44-character state (and PKCE verifier), stored as State; the URL of
  // the authorization endpoint with the sorted, form-encoded parameters.
  Result<std::string> GetLoginURL();
  // The state of the newest login URL; empty before the first.
  std::string State() const;

  // Trades an authorization code (with the newest login's PKCE verifier).
  Result<Token> Exchange(std::stop_token cancel, const std::string& code) const;
  // "no id_token field in oauth2 token" when the response has none. Checks the
  // signature (RS256/384/512, ES256/384) with the provider's keys, the issuer,
  // that the audience holds the client ID, and "exp" with no leeway ("nbf" gets
  // five minutes for clock skew).
  Result<IDToken> VerifyIDToken(std::stop_token cancel, const Token& token) const;
  std::shared_ptr<TokenSource> NewTokenSource(Token token) const;
  Result<UserInfoResponse> UserInfo(std::stop_token cancel, TokenSource& source) const;

  const Provider& GetProvider() const { return provider_; }
  const Settings& GetSettings() const { return settings_; }

 private:
  friend class TokenSource;
  Authenticator(Settings settings, Provider provider);
  Result<Token> refresh(std::stop_token cancel, const std::string& refreshToken) const;
  // The provider's signing keys: the cached set, or a fresh one from jwks_uri
  // when there is none yet or `refetch` is set.
  Result<std::shared_ptr<const detail::KeySet>> keySet(std::stop_token cancel, bool refetch) const;
  Status verifySignature(std::stop_token cancel, std::string_view alg, std::string_view kid,
                         std::string_view signingInput, std::string_view signature) const;

  const Settings settings_;
  const Provider provider_;
  mutable std::mutex mu_;
  std::string state_;
  std::string codeVerifier_;
  mutable std::mutex keysMu_;
  mutable std::shared_ptr<const detail::KeySet> keys_;
};

// 32 random bytes from the system's source, standard Base64 (44 characters).
Result<std::string> generateRandomState();

}  // namespace quorinth::authenticator
