/*
 * Implements the OpenID Connect client. New fetches the provider's discovery document and builds
 * an Authenticator only when the document's issuer matches the settings exactly. GetLoginURL
 * creates a state and a PKCE verifier and keeps both under mu_; Exchange reads that verifier back
 * when it trades the code at the token endpoint. RequestToken is the one POST path for both the
 * code grant and the refresh grant. TokenSource holds a single Token and lets one thread at a time
 * post a refresh while other callers wait on its condition variable, and UserInfo takes its bearer
 * token from such a source.
 */
#include "authenticator/authenticator.h"

#include <limits>

#include "authenticator/encoding.h"
#include "authenticator/jose.h"
#include "authenticator/responses.h"
#include "build_settings.h"
#include "core/log.h"
#include "http/http_client.h"

namespace quorinth::authenticator {
namespace {

using detail::FormValues;

// offline_access is the OpenID Connect scope that asks the provider to issue a refresh token along
// with the access token.
constexpr const char* kScopes = "openid profile email offline_access";

// Discovery runs once at start and the program cannot do anything without it,
// so it gets no short limit of its own: a day stands for "no limit" (the
// transfer needs some bound), and the caller's token can still end it.
constexpr std::chrono::milliseconds kDiscoveryTimeLimit = std::chrono::hours(24);
// The other requests happen while the user waits for a sign-in.
constexpr std::chrono::milliseconds kRequestTimeLimit = std::chrono::seconds(30);
// A token that expires within this margin is treated as expired already, so it
// does not run out on its way to the server.
constexpr auto kExpiryDelta = std::chrono::seconds(10);

}  // namespace

// An access token is refused 10 seconds early. For example, an Expiry 5 seconds from now gives
// now−5s, which is not after now, so Valid returns false. A zero Expiry counts as never expiring.
bool Token::Valid() const {
  if (AccessToken.empty()) return false;
  if (Expiry == std::chrono::system_clock::time_point{}) return true;
  return Expiry - kExpiryDelta > std::chrono::system_clock::now();
}

Settings BuildSettings() {
  return Settings{settings::kIssuerUrl, settings::kClientId, settings::kSiteOrigin};
}

// 32 bytes in standard Base64 give 40 characters for the ten full groups plus 3 characters and one
// '=' for the last two bytes, 44 in all.
Result<std::string> generateRandomState() {
  auto bytes = detail::RandomBytes(32);
  if (!bytes) return Fail(bytes.error());
  return detail::Base64Encode(*bytes);
}

Authenticator::Authenticator(Settings settings, Provider provider)
    : settings_(std::move(settings)), provider_(std::move(provider)) {}

Result<std::shared_ptr<Authenticator>> Authenticator::New(std::stop_token cancel) {
  return New(BuildSettings(), std::move(cancel));
}

Result<std::shared_ptr<Authenticator>> Authenticator::New(Settings settings, std::stop_token cancel) {
  std::string_view base = settings.IssuerURL;
  // Only one trailing slash is dropped, so joining the path never gives "//". The issuer check
  // below still compares the unmodified IssuerURL, slash included.
  if (base.ends_with('/')) base.remove_suffix(1);
  const std::string wellKnown = std::string(base) + "/.well-known/openid-configuration";

  http::Request request;
  request.url = wellKnown;
  request.headers = {{"Accept", "application/json"}};
  request.timeout = kDiscoveryTimeLimit;
  auto response = http::Send(request, cancel);
  if (!response) return Fail(Wrap(std::move(response.error()), "oidc: could not fetch " + wellKnown));
  if (response->status != 200) {
    return Fail(
        Errorf("oidc: discovery at {}: {}: {}", wellKnown, response->statusText, detail::BodyExcerpt(response->body)));
  }
  auto provider = detail::ParseDiscovery(response->body);
  if (!provider) return Fail(provider.error());
  if (provider->Issuer != settings.IssuerURL) {
    return Fail(Errorf("oidc: issuer did not match the issuer returned by provider, expected {} got {}",
                       detail::Quote(settings.IssuerURL), detail::Quote(provider->Issuer)));
  }
  // The constructor is private, so make_shared cannot reach it. Ownership by a shared_ptr is
  // required because NewTokenSource calls shared_from_this.
  return std::shared_ptr<Authenticator>(new Authenticator(std::move(settings), std::move(*provider)));
}

Result<std::string> Authenticator::GetLoginURL() {
  auto state = generateRandomState();
  if (!state) return Fail(state.error());
  // PKCE (RFC 7636): a public client that receives its code through a URL
  // scheme any program may claim proves at the exchange that it started the
  // sign-in.
  auto verifierBytes = detail::RandomBytes(32);
  if (!verifierBytes) return Fail(verifierBytes.error());
  // 32 bytes encode to 43 URL-safe characters without padding. The SHA-256 digest is also 32
  // bytes, so the challenge is 43 characters as well.
  std::string verifier = detail::Base64URLEncode(*verifierBytes);
  log::AddSecret(verifier);
  const auto digest = detail::SHA256(verifier);
  const std::string challenge = detail::Base64URLEncode(digest);

  {
    // State and verifier are replaced together, so a new login URL makes any earlier state and
    // verifier useless.
    std::lock_guard lock(mu_);
    state_ = *state;
    codeVerifier_ = std::move(verifier);
  }

  // EncodeForm sorts by name, so the order written here does not decide the order in the URL.
  const std::string query = detail::EncodeForm({
      {"audience", settings_.Audience},
      {"client_id", settings_.ClientID},
      {"code_challenge", challenge},
      {"code_challenge_method", "S256"},
      {"redirect_uri", kRedirectURL},
      {"response_type", "code"},
      {"scope", kScopes},
      {"state", *state},
  });
  // An authorization endpoint that already carries a query gets the parameters appended with '&'.
  const char joiner = provider_.AuthorizationEndpoint.find('?') == std::string::npos ? '?' : '&';
  return provider_.AuthorizationEndpoint + joiner + query;
}

std::string Authenticator::State() const {
  std::lock_guard lock(mu_);
  return state_;
}

namespace {

// Posts one grant to the token endpoint and reads the answer.
Result<Token> RequestToken(std::stop_token cancel, const std::string& endpoint, FormValues form) {
  // The HTTP status is not checked here. ParseTokenResponse receives the status, the body and the
  // current time, and it turns a relative lifetime into Expiry.
  http::Request request;
  request.method = "POST";
  request.url = endpoint;
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}};
  request.body = detail::EncodeForm(std::move(form));
  request.sendBody = true;
  request.timeout = kRequestTimeLimit;
  auto response = http::Send(request, cancel);
  if (!response) return Fail(Wrap(std::move(response.error()), "oauth2: cannot fetch token"));
  return detail::ParseTokenResponse(response->status, response->statusText, response->body,
                                    std::chrono::system_clock::now());
}

}  // namespace

Result<Token> Authenticator::Exchange(std::stop_token cancel, const std::string& code) const {
  // If no login URL was made in this run, the verifier is empty and the form goes out without
  // code_verifier.
  log::AddSecret(code);
  std::string verifier;
  {
    std::lock_guard lock(mu_);
    verifier = codeVerifier_;
  }
  FormValues form = {
      {"grant_type", "authorization_code"},
      {"code", code},
      {"redirect_uri", kRedirectURL},
      {"client_id", settings_.ClientID},
  };
  if (!verifier.empty()) form.emplace_back("code_verifier", std::move(verifier));
  return RequestToken(std::move(cancel), provider_.TokenEndpoint, std::move(form));
}

Result<Token> Authenticator::refresh(std::stop_token cancel, const std::string& refreshToken) const {
  auto token = RequestToken(std::move(cancel), provider_.TokenEndpoint,
                            {
                                {"grant_type", "refresh_token"},
                                {"refresh_token", refreshToken},
                                {"client_id", settings_.ClientID},
                            });
  // A provider that does not rotate answers without a refresh token; the old
  // one stays good.
  if (token && token->RefreshToken.empty()) token->RefreshToken = refreshToken;
  return token;
}

// The source holds a shared_ptr to this Authenticator, so the Authenticator stays alive as long as
// any source does.
std::shared_ptr<TokenSource> Authenticator::NewTokenSource(Token token) const {
  log::AddSecret(token.AccessToken);
  log::AddSecret(token.RefreshToken);
  return std::shared_ptr<TokenSource>(new TokenSource(shared_from_this(), std::move(token)));
}

TokenSource::TokenSource(std::shared_ptr<const Authenticator> auth, Token token)
    : auth_(std::move(auth)), token_(std::move(token)) {}

Result<Token> TokenSource::GetToken(std::stop_token cancel) {
  std::unique_lock lock(mu_);
  // The wait returns false only when the stop token fires before the running refresh finishes.
  if (!refreshed_.wait(lock, cancel, [this] { return !refreshing_; })) {
    return Fail(kCancelled, "context canceled");
  }
  // Returns a copy, so the caller's Token is unaffected by later refreshes.
  if (token_.Valid()) return token_;
  if (token_.RefreshToken.empty()) return Fail("oauth2: token expired and refresh token is not set");
  // refreshing_ is set before the lock is released, so callers arriving during the network call
  // wait instead of spending the same refresh token a second time.
  refreshing_ = true;
  const std::string refreshToken = token_.RefreshToken;
  lock.unlock();

  auto fresh = auth_->refresh(cancel, refreshToken);

  lock.lock();
  refreshing_ = false;
  // On failure token_ stays unchanged. Each woken waiter then finds it still invalid and posts its
  // own refresh.
  if (fresh) token_ = *fresh;
  lock.unlock();
  refreshed_.notify_all();
  return fresh;
}

Result<UserInfoResponse> Authenticator::UserInfo(std::stop_token cancel, TokenSource& source) const {
  // An empty endpoint means the discovery document named none. The method fails before asking the
  // source for a token, so no refresh happens.
  if (provider_.UserInfoEndpoint.empty()) return Fail("oidc: user info endpoint is not supported by this provider");
  auto token = source.GetToken(cancel);
  if (!token) return Fail(Wrap(std::move(token.error()), "oidc: get access token"));

  http::Request request;
  request.url = provider_.UserInfoEndpoint;
  request.headers = {{"Authorization", "Bearer " + token->AccessToken}, {"Accept", "application/json"}};
  request.timeout = kRequestTimeLimit;
  auto response = http::Send(request, cancel);
  if (!response) return Fail(Wrap(std::move(response.error()), "oidc: user info request failed"));
  if (response->status != 200) {
    return Fail(Errorf("oidc: user info: {}: {}", response->statusText, detail::BodyExcerpt(response->body)));
  }
  return detail::ParseUserInfo(response->body);
}

}  // namespace quorinth::authenticator
