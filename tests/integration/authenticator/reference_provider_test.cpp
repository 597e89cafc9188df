// The client against the reference service's provider (oidc-provider): real
// discovery, the code flow with PKCE through its login form, ID token
// verification with its keys, refresh with rotation and user information.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "authenticator/authenticator.h"
#include "build_settings.h"
#include "core/json.h"
#include "core/process.h"
#include "support/deadline.h"
#include "support/reference_service.h"

namespace quorinth::authenticator {
namespace {

// kNode is passed to sh as $0 and exec'd, so it must name a program that can run an .mjs script;
// kSource is the root under which tests/support/drive_login.mjs is found.
const std::string kNode = QUORINTH_NODE;
const std::string kSource = QUORINTH_SOURCE_DIR;

// ok is true only when the script exited successfully; output then holds the callback URL, and
// otherwise whatever the script printed (standard output and error merged) or the reason it could
// not be run.
struct DriveResult {
  bool ok = false;
  std::string output;  // the callback URL, or the script's message
};

// tests/support/drive_login.mjs: the browser's part of the sign-in.
DriveResult DriveLogin(std::stop_token token, const std::string& loginURL, const std::string& user,
                       const std::string& password) {
  // Through sh so that the script's message on standard error reaches us too.
  auto run = Run(
      token, "/bin/sh",
      {"-c", "exec \"$0\" \"$@\" 2>&1", kNode, kSource + "/tests/support/drive_login.mjs", loginURL, user, password});
  // When the process could not be started at all, its error message takes the place of the output,
  // so the assertions that print output still say what went wrong.
  if (!run) return {false, run.error().Message()};
  // Trailing newlines are stripped so the URL compares exactly with starts_with and its last
  // parameter decodes cleanly: "...&code=abc\n" yields the code "abc".
  std::string out(run->Stdout.begin(), run->Stdout.end());
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return {run->Status.Success(), out};
}

// Returns -1 for any character that is not a hex digit, which QueryValue uses to keep a malformed
// %-escape as literal text.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A query parameter of a URL, decoded.
std::string QueryValue(const std::string& url, std::string_view name) {
  std::string_view query(url);
  // With no '?' in the URL, find returns npos and npos + 1 wraps to 0, so the whole string is
  // scanned as the query.
  query.remove_prefix(query.find('?') + 1);
  while (!query.empty()) {
    const auto amp = query.find('&');
    const auto pair = query.substr(0, amp);
    const auto eq = pair.find('=');
    // The whole key must equal name and an '=' must follow it: a bare "code" with no value is
    // skipped, although substr(0, npos) alone would match it.
    if (pair.substr(0, eq) == name && eq != std::string_view::npos) {
      std::string out;
      const auto raw = pair.substr(eq + 1);
      for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '+') {
          out += ' ';
        } else if (raw[i] == '%' && i + 2 < raw.size() && HexDigit(raw[i + 1]) >= 0 && HexDigit(raw[i + 2]) >= 0) {
          out += static_cast<char>(HexDigit(raw[i + 1]) * 16 + HexDigit(raw[i + 2]));
          i += 2;
        } else {
          out += raw[i];
        }
      }
      // Only the first matching parameter is returned.
      return out;
    }
    query = amp == std::string_view::npos ? "" : query.substr(amp + 1);
  }
  // Empty both when the parameter is absent and when its value is empty; the tests treat an empty
  // code as a failure.
  return {};
}

// A token holding nothing but the refresh token, as a restored session would, so the source has
// only that token to get an access token with.
Token WithRefreshToken(std::string refreshToken) {
  Token token;
  token.RefreshToken = std::move(refreshToken);
  return token;
}

class ReferenceProviderTest : public ::testing::Test {
 protected:
  // One service serves the whole suite. A start failure is stored rather than asserted here, and
  // SetUp then fails every test with the stored message.
  static void SetUpTestSuite() {
    // The service's host client gets the client ID this build uses.
    auto started = testing::ReferenceService::Start(
        {"QUORINTH_SERVICE_QUIET=1", std::string("QUORINTH_SERVICE_HOST_CLIENT_ID=") + settings::kClientId});
    if (started) {
      service = new testing::ReferenceService(std::move(*started));
    } else {
      startProblem = new std::string(started.error().Message() + " (is service/node_modules there?)");
    }
  }
  static void TearDownTestSuite() {
    delete service;
    delete startProblem;
    service = nullptr;
    startProblem = nullptr;
  }
  // The streamed message is evaluated only when the assertion fails, that is when service is null,
  // which is exactly when startProblem was set.
  void SetUp() override { ASSERT_NE(service, nullptr) << *startProblem; }

  Settings ClientSettings() const { return {service->issuer, settings::kClientId, service->origin}; }

  static inline testing::ReferenceService* service = nullptr;
  static inline std::string* startProblem = nullptr;
  // Every blocking call in a test takes its stop token from this per-test deadline.
  testing::Deadline deadline;
};

TEST_F(ReferenceProviderTest, Discovery) {
  auto auth = Authenticator::New(ClientSettings(), deadline.Token());
  ASSERT_TRUE(auth) << auth.error().Message();
  const Provider& p = (*auth)->GetProvider();
  EXPECT_EQ(p.Issuer, service->issuer);
  EXPECT_TRUE(p.AuthorizationEndpoint.starts_with(service->issuer)) << p.AuthorizationEndpoint;
  EXPECT_TRUE(p.TokenEndpoint.starts_with(service->issuer)) << p.TokenEndpoint;
  EXPECT_TRUE(p.UserInfoEndpoint.starts_with(service->issuer)) << p.UserInfoEndpoint;
  EXPECT_TRUE(p.JWKSURI.starts_with(service->issuer)) << p.JWKSURI;

  // The same document, asked for with an issuer that lacks the trailing "/".
  Settings withoutSlash = ClientSettings();
  // Drops the issuer's last character, its trailing '/', so the discovery document's issuer no
  // longer matches the requested one and New must refuse with this exact message.
  withoutSlash.IssuerURL.pop_back();
  auto mismatch = Authenticator::New(withoutSlash, deadline.Token());
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().Message(), "oidc: issuer did not match the issuer returned by provider, expected \"" +
                                            withoutSlash.IssuerURL + "\" got \"" + service->issuer + "\"");
}

TEST_F(ReferenceProviderTest, CodeFlowRefreshAndUserInfo) {
  auto auth = Authenticator::New(ClientSettings(), deadline.Token());
  ASSERT_TRUE(auth) << auth.error().Message();
  auto loginURL = (*auth)->GetLoginURL();
  ASSERT_TRUE(loginURL) << loginURL.error().Message();

  const DriveResult callback = DriveLogin(deadline.Token(), *loginURL, "dev", "dev");
  ASSERT_TRUE(callback.ok) << callback.output;
  // The provider redirects to the app's own scheme; the script stops there and reports the URL.
  ASSERT_TRUE(callback.output.starts_with("quorinth://auth/callback?")) << callback.output;
  // The state must come back unchanged from the login that issued it.
  EXPECT_EQ(QueryValue(callback.output, "state"), (*auth)->State());
  const std::string code = QueryValue(callback.output, "code");
  ASSERT_FALSE(code.empty()) << callback.output;

  auto token = (*auth)->Exchange(deadline.Token(), code);
  ASSERT_TRUE(token) << token.error().Message();
  EXPECT_FALSE(token->AccessToken.empty());
  EXPECT_FALSE(token->RefreshToken.empty());
  EXPECT_TRUE(token->Valid());

  auto id = (*auth)->VerifyIDToken(deadline.Token(), *token);
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_EQ(id->Subject, "user-dev");
  EXPECT_EQ(id->Issuer, service->issuer);
  EXPECT_NE(std::find(id->Audience.begin(), id->Audience.end(), settings::kClientId), id->Audience.end());
  EXPECT_NE(id->Claims.find("dev@example.test"), std::string::npos) << id->Claims;

  // A restart's restore: a source that holds only the stored refresh token.
  auto source = (*auth)->NewTokenSource(WithRefreshToken(token->RefreshToken));
  auto fresh = source->GetToken(deadline.Token());
  ASSERT_TRUE(fresh) << fresh.error().Message();
  EXPECT_FALSE(fresh->AccessToken.empty());
  // Both tokens must change on refresh: a new access token, and a rotated refresh token.
  EXPECT_NE(fresh->AccessToken, token->AccessToken);
  EXPECT_FALSE(fresh->RefreshToken.empty());
  EXPECT_NE(fresh->RefreshToken, token->RefreshToken);  // rotated

  auto info = (*auth)->UserInfo(deadline.Token(), *source);
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->Subject, "user-dev");
  EXPECT_NE(info->Claims.find("\"email\":\"dev@example.test\""), std::string::npos) << info->Claims;

  // The provider accepts each refresh token once.
  auto stale = (*auth)->NewTokenSource(WithRefreshToken(token->RefreshToken))->GetToken(deadline.Token());
  ASSERT_FALSE(stale);
  EXPECT_NE(stale.error().Message().find("invalid_grant"), std::string::npos) << stale.error().Message();
  // The error message must not echo the refresh token itself.
  EXPECT_EQ(stale.error().Message().find(token->RefreshToken), std::string::npos);
}

TEST_F(ReferenceProviderTest, OnlyTheNewestLoginCanBeExchanged) {
  auto auth = Authenticator::New(ClientSettings(), deadline.Token());
  ASSERT_TRUE(auth) << auth.error().Message();
  auto first = (*auth)->GetLoginURL();
  ASSERT_TRUE(first) << first.error().Message();
  const DriveResult callback = DriveLogin(deadline.Token(), *first, "dev", "dev");
  ASSERT_TRUE(callback.ok) << callback.output;
  // A second GetLoginURL replaces the pending state and verifier, while the first login's code
  // stays in hand.
  ASSERT_TRUE((*auth)->GetLoginURL());

  // The second login's verifier does not match the first one's challenge.
  EXPECT_NE(QueryValue(callback.output, "state"), (*auth)->State());
  auto token = (*auth)->Exchange(deadline.Token(), QueryValue(callback.output, "code"));
  ASSERT_FALSE(token);
  // The exact prefix shows the provider's 400 reply is passed through with its body.
  EXPECT_TRUE(token.error().Message().starts_with("oauth2: cannot fetch token: 400 Bad Request\nResponse: "))
      << token.error().Message();
  EXPECT_NE(token.error().Message().find("invalid_grant"), std::string::npos) << token.error().Message();
}

TEST_F(ReferenceProviderTest, WrongPasswordStopsAtTheLoginForm) {
  auto auth = Authenticator::New(ClientSettings(), deadline.Token());
  ASSERT_TRUE(auth) << auth.error().Message();
  auto loginURL = (*auth)->GetLoginURL();
  ASSERT_TRUE(loginURL) << loginURL.error().Message();
  // With the wrong password, the script must fail and say the form refused the credentials, rather
  // than reach the callback.
  const DriveResult result = DriveLogin(deadline.Token(), *loginURL, "dev", "not the password");
  EXPECT_FALSE(result.ok) << result.output;
  EXPECT_NE(result.output.find("the login form refused the credentials"), std::string::npos) << result.output;
}

}  // namespace
}  // namespace quorinth::authenticator
