// Sign-in: the login through the browser, the callback handed over by a later
// start, the silent restore at start from the refresh token in the desktop's
// secret store, and the logout.

#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "core/log.h"
#include "core/url.h"
#include "platform/credential_store.h"

namespace quorinth::app {
namespace {

// Any argument with this prefix has its query removed before it is logged, and the first such
// argument is the only one examined as a callback.
constexpr std::string_view kSchemePrefix = "quorinth://";
constexpr std::string_view kCallbackPrefix = "quorinth://auth/callback";

// Cuts at the first '?', so logs and parse errors show the path without the code and the state. A
// URL with no '?' comes back whole, because find returns npos.
std::string WithoutQuery(std::string_view url) {
  return std::string(url.substr(0, url.find('?')));
}

std::string AuthError(std::string_view code) {
  json::Value payload = json::Value::object();
  payload["status"] = "error";
  payload["error"] = code;
  return json::Dump(payload);
}

const std::string kAuthSuccess = R"({"status":"success"})";

// The parts of a callback URL the sign-in needs. Characters a URL cannot hold
// and bad escapes make it unparsable.
Result<std::vector<std::pair<std::string, std::string>>> CallbackQuery(std::string_view url) {
  // Any byte at or below the space, or DEL, rejects the whole URL before it is split. Bytes above
  // 0x7f pass this check.
  for (const unsigned char c : url) {
    if (c <= ' ' || c == 0x7f) return Fail(Errorf("parse \"{}\": invalid character in URL", WithoutQuery(url)));
  }
  const auto question = url.find('?');
  // A URL without '?' yields an empty list rather than an error, so the code and the state are
  // then missing.
  if (question == std::string_view::npos) return std::vector<std::pair<std::string, std::string>>{};
  auto query = url.substr(question + 1);
  // The fragment is cut off so that text after '#' cannot end up in the last value.
  query = query.substr(0, query.find('#'));
  auto pairs = ParseQuery(query);
  if (!pairs) return Fail(Wrap(std::move(pairs.error()), fmt::format("parse \"{}\"", WithoutQuery(url))));
  return pairs;
}

}  // namespace

// Token and profile change under one lock, so they are always seen together. Logout passes empty
// values to clear both.
void App::setSignedIn(std::string accessToken, Profile profile) {
  std::lock_guard lock(mu_);
  accessToken_ = std::move(accessToken);
  profile_ = std::move(profile);
}

void App::setAuthLoading(bool loading) {
  {
    std::lock_guard lock(mu_);
    authLoading_ = loading;
  }
  // The event is emitted after the lock is released, so mu_ is not held while listeners run.
  emit("state_changed", "null");
}

// Opening the browser is all Login does. The sign-in finishes in onSecondInstanceLaunch, when a
// later start receives the callback URL. Each call replaces the stored state, so a callback for an
// older login URL then fails the state check.
Status App::Login() {
  auto url = options_.Auth->GetLoginURL();
  if (!url) return Fail(std::move(url.error()));
  log::Printf("Opening browser to URL: {}", *url);
  if (auto ctx = shell()) ctx->OpenURL(*url);
  return {};
}

void App::onSecondInstanceLaunch(const platform::SecondInstanceData& data) {
  std::string joined;
  for (const auto& arg : data.args) {
    if (!joined.empty()) joined += ',';
    joined += arg.starts_with(kSchemePrefix) ? WithoutQuery(arg) : arg;
  }
  log::Printf("user opened second instance {}", joined);
  if (auto ctx = shell()) ctx->ShowWindow();

  // Only the first scheme argument counts. If it is not a callback, the launch only shows the
  // window, even when a later argument is a callback.
  const std::string* picked = nullptr;
  for (const auto& arg : data.args) {
    if (arg.starts_with(kSchemePrefix)) {
      picked = &arg;
      break;
    }
  }
  if (picked == nullptr || !picked->starts_with(kCallbackPrefix)) return;
  const std::string& callback = *picked;

  auto query = CallbackQuery(callback);
  if (!query) {
    log::Printf("Failed to parse callback URL: {}", query.error().Message());
    return;
  }
  const std::string code = QueryValue(*query, "code");
  const std::string state = QueryValue(*query, "state");
  if (code.empty() || state.empty()) {
    log::Printf("Invalid callback URL: {}", WithoutQuery(callback));
    emit("auth_complete", AuthError("invalid_callback_url"));
    return;
  }
  const std::string expected = options_.Auth->State();
  // An empty state means no login URL was made in this run, so the callback cannot belong to a
  // sign-in started here.
  if (expected.empty()) {
    log::Print("Warning: this app's auth state has not set, but received an auth callback");
    emit("auth_complete", AuthError("app_auth_state_not_set"));
    return;
  }
  if (state != expected) {
    log::Print("Warning: received auth state does not match app's auth state");
    emit("auth_complete", AuthError("auth_state_mismatch"));
    return;
  }

  // The code can be traded for tokens until it is: no line may show it. (Not
  // earlier: a stray argument must not mask common text in every later line.)
  log::AddSecret(code);
  // The exchange sends the PKCE verifier of the newest login URL, the same one whose state just
  // matched.
  auto token = options_.Auth->Exchange(done(), code);
  if (!token) {
    log::Printf("Failed to exchange code for token: {}", token.error().Message());
    emit("auth_complete", AuthError("code_exchange_failed"));
    return;
  }
  log::AddSecret(token->AccessToken);
  log::AddSecret(token->RefreshToken);
  auto idToken = options_.Auth->VerifyIDToken(done(), *token);
  if (!idToken) {
    log::Printf("Failed to verify ID token: {}", idToken.error().Message());
    emit("auth_complete", AuthError("id_token_verification_failed"));
    return;
  }
  auto profile = DecodeProfile(idToken->Claims);
  if (!profile) {
    log::Printf("Failed to get claims from ID token: {}", profile.error().Message());
    emit("auth_complete", AuthError("id_token_claims_failed"));
    return;
  }

  if (!token->RefreshToken.empty()) {
    const auto& entry = options_.Credentials;
    // The refresh token is saved before signing in. If saving fails, the method returns without
    // setting the token and without emitting auth_complete.
    if (auto st = platform::SetSecret(entry.Service, entry.Account, token->RefreshToken); !st) {
      log::Printf("Failed to save refresh token to keyring: {}", st.error().Message());
      return;
    }
    setSignedIn(token->AccessToken, std::move(*profile));
    log::Printf("Saved refresh token to keyring: {}:{}\n", entry.Service, entry.Account);
  } else {
    // Signed in for this run; the next start asks again.
    log::Print("Warning: no refresh token received from auth server");
    setSignedIn(token->AccessToken, std::move(*profile));
  }
  log::Print("Login successful!");
  emit("auth_complete", kAuthSuccess);
}

// Restores the session at start. An empty store returns success without signing in, and only a
// store that cannot be read is an error.
Status App::refreshAccessToken() {
  const auto& entry = options_.Credentials;
  auto stored = platform::GetSecret(entry.Service, entry.Account);
  if (!stored) {
    log::Printf("Error retrieving refresh token from keyring: {}", stored.error().Message());
    return Fail(std::move(stored.error()));
  }
  if (stored->empty()) {
    log::Print("No refresh token found in keyring");
    return {};
  }
  log::AddSecret(*stored);

  setAuthLoading(true);
  // The destructor clears the loading flag on every return path, including each early failure
  // below.
  struct LoadingDone {
    App& app;
    ~LoadingDone() { app.setAuthLoading(false); }
  } loadingDone{*this};

  authenticator::Token seed;
  // The seed has no access token, so Valid is false and the first GetToken posts a refresh at
  // once.
  seed.RefreshToken = *stored;
  auto source = options_.Auth->NewTokenSource(seed);
  auto token = source->GetToken(done());
  if (!token) return Fail(Wrap(std::move(token.error()), "failed to refresh token"));
  log::AddSecret(token->AccessToken);
  log::AddSecret(token->RefreshToken);
  // UserInfo calls GetToken again; the source now holds a valid token, so no second refresh is
  // posted.
  auto info = options_.Auth->UserInfo(done(), *source);
  if (!info) return Fail(Wrap(std::move(info.error()), "failed to get user info"));
  auto profile = DecodeProfile(info->Claims);
  if (!profile) return Fail(Wrap(std::move(profile.error()), "failed to parse claims"));

  setSignedIn(token->AccessToken, std::move(*profile));
  emit("auth_complete", kAuthSuccess);

  // The provider may hand out a new refresh token at every use; the old one is
  // then spent, so the next start needs the new one.
  if (!token->RefreshToken.empty() && token->RefreshToken != *stored) {
    (void)platform::SetSecret(entry.Service, entry.Account, token->RefreshToken);
  }
  return {};
}

Status App::Logout() {
  const auto& entry = options_.Credentials;
  // The stored refresh token is deleted first. If that fails, the in-memory session is left signed
  // in.
  if (auto st = platform::DeleteSecret(entry.Service, entry.Account); !st) {
    log::Printf("Error deleting refresh token from keyring: {}", st.error().Message());
    return Fail(std::move(st.error()));
  }
  setSignedIn({}, {});
  return {};
}

}  // namespace quorinth::app
