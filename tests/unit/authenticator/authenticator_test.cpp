/*
 * Drives the Authenticator against an in-process FakeProvider whose replies the tests edit or
 * queue and whose received requests they read back. Discovery runs when an Authenticator is built.
 * GetLoginURL then creates state and a PKCE verifier. Exchange sends that verifier with the code,
 * and a token source refreshes through the same token endpoint and reuses what it got. Small
 * helpers split login URLs into their still-encoded parameters, so the tests can check escaping as
 * well as values.
 */
#include "authenticator/authenticator.h"

#include <gtest/gtest.h>

#include <latch>
#include <regex>
#include <set>
#include <thread>

#include <openssl/evp.h>

#include "fake_provider.h"
#include "support/deadline.h"
#include "test_keys.h"

namespace quorinth::authenticator {
namespace {

using testing::FakeProvider;
using testing::FormValue;
using testing::HttpReply;
using testing::JsonReply;

// Built without a stop token. EXPECT rather than ASSERT because the helper returns a value;
// nullptr signals failure.
std::shared_ptr<Authenticator> NewAuthenticator(const FakeProvider& provider) {
  auto auth = Authenticator::New(provider.ClientSettings());
  EXPECT_TRUE(auth) << auth.error().Message();
  return auth ? *auth : nullptr;
}

// The raw (still encoded) query parameters of a URL, in their order.
std::vector<std::pair<std::string, std::string>> RawQuery(const std::string& url, char joiner = '?') {
  // Takes everything after the last joiner. With no joiner, rfind's npos plus one wraps to 0 and
  // the whole string is parsed. "x?tenant=a&audience=b" gives [("tenant","a"),("audience","b")].
  // Values stay percent-encoded and order is kept.
  std::vector<std::pair<std::string, std::string>> out;
  std::string_view query(url);
  query.remove_prefix(query.rfind(joiner) + 1);
  while (!query.empty()) {
    const auto amp = query.find('&');
    const auto pair = query.substr(0, amp);
    const auto eq = pair.find('=');
    out.emplace_back(std::string(pair.substr(0, eq)), std::string(pair.substr(eq + 1)));
    query = amp == std::string_view::npos ? "" : query.substr(amp + 1);
  }
  return out;
}

// The first value under `name`, or empty: absent and empty look the same.
std::string Param(const std::vector<std::pair<std::string, std::string>>& query, std::string_view name) {
  for (const auto& [k, v] : query) {
    if (k == name) return v;
  }
  return {};
}

// Reuses the form decoder by wrapping the raw value as the single field x, so "%2B" comes back as
// "+".
std::string Decoded(const std::string& raw) {
  return FormValue("x=" + raw, "x");
}

// Only the refresh token is set. With the access token empty, a token source built from this must
// refresh on first use.
Token WithRefreshToken(std::string refreshToken) {
  Token token;
  token.RefreshToken = std::move(refreshToken);
  return token;
}

// Only the access token is set, and no refresh token, for calls that should use it as it stands.
Token WithAccessToken(std::string accessToken) {
  Token token;
  token.AccessToken = std::move(accessToken);
  return token;
}

// Each case gets a fresh provider and edits its discovery document or replaces its reply. The
// expected text is computed after setup, because it quotes the provider's origin. A non-empty want
// is matched as a prefix of the error.
TEST(DiscoveryTest, Documents) {
  struct Case {
    const char* name;
    std::function<void(FakeProvider&)> setup;
    std::function<std::string(const FakeProvider&)> want;  // error text prefix; "" for success
  };
  const std::vector<Case> cases = {
      {"the provider's own document", [](FakeProvider&) {}, [](const FakeProvider&) { return ""; }},
      {"issuer without the trailing slash",
       [](FakeProvider& p) { p.EditDiscovery([&](json::Value& d) { d["issuer"] = p.Origin(); }); },
       [](const FakeProvider& p) {
         return "oidc: issuer did not match the issuer returned by provider, expected \"" + p.Issuer() + "\" got \"" +
                p.Origin() + "\"";
       }},
      {"another issuer",
       [](FakeProvider& p) { p.EditDiscovery([](json::Value& d) { d["issuer"] = "https://evil.test/"; }); },
       [](const FakeProvider& p) {
         return "oidc: issuer did not match the issuer returned by provider, expected \"" + p.Issuer() +
                "\" got \"https://evil.test/\"";
       }},
      {"no document",
       [](FakeProvider& p) {
         // Replaces the discovery document with a plain-text 404. The error must quote the URL,
         // the status and the body.
         p.Override("/.well-known/openid-configuration", HttpReply{404, "Not Found", "nothing here", "text/plain"});
       },
       [](const FakeProvider& p) {
         return "oidc: discovery at " + p.Origin() + "/.well-known/openid-configuration: 404 Not Found: nothing here";
       }},
      {"not JSON",
       [](FakeProvider& p) {
         p.Override("/.well-known/openid-configuration", HttpReply{200, "OK", "<html>", "text/html"});
       },
       [](const FakeProvider&) { return "oidc: failed to decode provider discovery object: invalid JSON"; }},
      {"issuer of the wrong type", [](FakeProvider& p) { p.EditDiscovery([](json::Value& d) { d["issuer"] = 5; }); },
       [](const FakeProvider&) {
         return "oidc: failed to decode provider discovery object: member \"issuer\" is a number, not a string";
       }},
      {"no token endpoint", [](FakeProvider& p) { p.EditDiscovery([](json::Value& d) { d.erase("token_endpoint"); }); },
       [](const FakeProvider&) { return "oidc: provider discovery object has no \"token_endpoint\""; }},
  };
  for (const auto& c : cases) {
    FakeProvider provider;
    c.setup(provider);
    auto auth = Authenticator::New(provider.ClientSettings());
    const std::string want = c.want(provider);
    if (want.empty()) {
      ASSERT_TRUE(auth) << c.name << ": " << auth.error().Message();
      const Provider& p = (*auth)->GetProvider();
      EXPECT_EQ(p.Issuer, provider.Issuer()) << c.name;
      EXPECT_EQ(p.AuthorizationEndpoint, provider.Origin() + "/authorize") << c.name;
      EXPECT_EQ(p.TokenEndpoint, provider.Origin() + "/token") << c.name;
      EXPECT_EQ(p.DeviceAuthorizationEndpoint, provider.Origin() + "/device") << c.name;
      EXPECT_EQ(p.UserInfoEndpoint, provider.Origin() + "/userinfo") << c.name;
      EXPECT_EQ(p.JWKSURI, provider.Origin() + "/jwks") << c.name;
      // Before any login, State is empty.
      EXPECT_EQ((*auth)->State(), "") << c.name;
    } else {
      ASSERT_FALSE(auth) << c.name;
      EXPECT_TRUE(auth.error().Message().starts_with(want)) << c.name << ": " << auth.error().Message();
    }
    // The issuer ends with "/": the document is asked for once, without "//".
    EXPECT_EQ(provider.RequestsTo("/.well-known/openid-configuration").size(), 1u) << c.name;
  }
}

// Issuer URL and document issuer both lack the slash. Discovery must still reach the document, and
// the issuer check must pass.
TEST(DiscoveryTest, IssuerWithoutTrailingSlashStillFindsTheDocument) {
  FakeProvider provider;
  provider.EditDiscovery([&](json::Value& d) { d["issuer"] = provider.Origin(); });
  Settings settings = provider.ClientSettings();
  settings.IssuerURL = provider.Origin();
  auto auth = Authenticator::New(settings);
  ASSERT_TRUE(auth) << auth.error().Message();
}

// 32 bytes encode to 4*ceil(32/3) = 44 characters ending in one "=". EVP_DecodeBlock does not drop
// padding, so 44 characters give 44/4*3 = 33 bytes. Eight states must also all differ.
TEST(GenerateRandomStateTest, FortyFourCharactersOfStandardBase64) {
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    auto state = generateRandomState();
    ASSERT_TRUE(state) << state.error().Message();
    ASSERT_EQ(state->size(), 44u);
    EXPECT_TRUE(std::regex_match(*state, std::regex("[A-Za-z0-9+/]{43}="))) << *state;
    unsigned char bytes[33];
    EXPECT_EQ(EVP_DecodeBlock(bytes, reinterpret_cast<const unsigned char*>(state->data()), 44), 33);  // 32 + pad
    seen.insert(*state);
  }
  EXPECT_EQ(seen.size(), 8u);
}

// Member order matters: provider is declared before auth, so it exists when NewAuthenticator runs
// discovery against it.
class LoginTest : public ::testing::Test {
 protected:
  FakeProvider provider;
  std::shared_ptr<Authenticator> auth = NewAuthenticator(provider);

  // The code_verifier the client sends at the exchange after the newest login.
  std::string VerifierSentAtExchange() {
    // Queues a reply so the exchange succeeds, then reads the code_verifier out of the last /token
    // form. An empty result means no request reached the provider.
    provider.QueueTokenReply(JsonReply({{"access_token", "at-for-verifier"}, {"token_type", "Bearer"}}));
    auto token = auth->Exchange({}, "code-for-verifier");
    EXPECT_TRUE(token) << token.error().Message();
    const auto requests = provider.RequestsTo("/token");
    return requests.empty() ? "" : FormValue(requests.back().body, "code_verifier");
  }
};

// Exactly eight parameters, in name order. Values are form-escaped, so spaces in scope become "+"
// and ":" and "/" become %3A and %2F. The unescaped state equals State().
TEST_F(LoginTest, URLHoldsExactlyTheSortedParameters) {
  auto url = auth->GetLoginURL();
  ASSERT_TRUE(url) << url.error().Message();
  ASSERT_TRUE(url->starts_with(provider.Origin() + "/authorize?")) << *url;
  const auto query = RawQuery(*url);

  std::vector<std::string> names;
  for (const auto& [k, v] : query) names.push_back(k);
  EXPECT_EQ(names, (std::vector<std::string>{"audience", "client_id", "code_challenge", "code_challenge_method",
                                             "redirect_uri", "response_type", "scope", "state"}));
  EXPECT_EQ(Param(query, "audience"), "https%3A%2F%2Fsite.test");
  EXPECT_EQ(Param(query, "client_id"), "test-client");
  EXPECT_EQ(Param(query, "code_challenge_method"), "S256");
  EXPECT_EQ(Param(query, "redirect_uri"), "quorinth%3A%2F%2Fauth%2Fcallback");
  EXPECT_EQ(Param(query, "response_type"), "code");
  EXPECT_EQ(Param(query, "scope"), "openid+profile+email+offline_access");
  EXPECT_EQ(url->find("secret"), std::string::npos);

  const std::string state = auth->State();
  EXPECT_EQ(state.size(), 44u);
  EXPECT_EQ(Decoded(Param(query, "state")), state);

  // The challenge is S256 of the verifier that the exchange then proves.
  const std::string challenge = Param(query, "code_challenge");
  const std::string verifier = VerifierSentAtExchange();
  EXPECT_TRUE(std::regex_match(verifier, std::regex("[A-Za-z0-9_~.-]{43,128}"))) << verifier;
  EXPECT_EQ(challenge, testing::B64URL(testing::SHA256(verifier)));
}

// Each of the 43 characters is "+" with chance 1/64. Missing it across 64 states of 43 characters
// is about (63/64)^2752, roughly e^-43, and "/" is no likelier to stay missing. Every raw state
// must end in the escaped padding %3D.
TEST_F(LoginTest, StateIsPercentEscapedInTheURL) {
  // "+", "/" and "=" each turn up among a few dozen random states.
  bool sawPlus = false, sawSlash = false;
  for (int i = 0; i < 64; ++i) {
    auto url = auth->GetLoginURL();
    ASSERT_TRUE(url) << url.error().Message();
    const std::string raw = Param(RawQuery(*url), "state");
    EXPECT_TRUE(std::regex_match(raw, std::regex("([A-Za-z0-9]|%2B|%2F)+%3D"))) << raw;
    EXPECT_EQ(Decoded(raw), auth->State());
    sawPlus = sawPlus || raw.find("%2B") != std::string::npos;
    sawSlash = sawSlash || raw.find("%2F") != std::string::npos;
  }
  EXPECT_TRUE(sawPlus && sawSlash);
}

// The authorization endpoint already has a query, so the login parameters follow "&" instead of a
// second "?".
TEST_F(LoginTest, EndpointWithAQueryGetsAnAmpersand) {
  FakeProvider other;
  other.EditDiscovery([&](json::Value& d) { d["authorization_endpoint"] = other.Origin() + "/authorize?tenant=a"; });
  auto withQuery = NewAuthenticator(other);
  auto url = withQuery->GetLoginURL();
  ASSERT_TRUE(url) << url.error().Message();
  EXPECT_TRUE(url->starts_with(other.Origin() + "/authorize?tenant=a&audience=")) << *url;
}

// The newer login wins on both counts: State and the verifier sent at exchange both belong to the
// second URL.
TEST_F(LoginTest, SecondLoginReplacesStateAndVerifier) {
  auto first = auth->GetLoginURL();
  const std::string firstState = auth->State();
  auto second = auth->GetLoginURL();
  ASSERT_TRUE(first && second);
  EXPECT_NE(auth->State(), firstState);
  EXPECT_EQ(auth->State(), Decoded(Param(RawQuery(*second), "state")));
  EXPECT_EQ(testing::B64URL(testing::SHA256(VerifierSentAtExchange())), Param(RawQuery(*second), "code_challenge"));
}

// The latch releases both threads together. Every read must see either no state yet or a whole
// 44-character one, never a partial value. jthread joins the writer when the test ends.
TEST_F(LoginTest, StateReadWhileLoginsWriteIt) {
  std::latch start(2);
  std::jthread writer([&] {
    start.arrive_and_wait();
    for (int i = 0; i < 100; ++i) EXPECT_TRUE(auth->GetLoginURL());
  });
  start.arrive_and_wait();
  for (int i = 0; i < 1000; ++i) {
    const std::string state = auth->State();
    EXPECT_TRUE(state.empty() || state.size() == 44u) << state;
  }
}

// The form must have exactly five fields. The code with a space, "/" and "+" comes back intact
// after form decoding. Expiry is taken from expires_in on receipt, so it must lie between
// before+3600s (less one second) and after+3600s. Extra holds the body as sent.
TEST_F(LoginTest, ExchangePostsTheCodeWithTheVerifier) {
  ASSERT_TRUE(auth->GetLoginURL());
  const json::Value body = {{"access_token", "at-1"}, {"token_type", "Bearer"},          {"refresh_token", "rt-1"},
                            {"expires_in", 3600},     {"id_token", "header.claims.sig"}, {"scope", "openid"}};
  provider.QueueTokenReply(JsonReply(body));
  const auto before = std::chrono::system_clock::now();
  auto token = auth->Exchange({}, "the code/+");
  const auto after = std::chrono::system_clock::now();
  ASSERT_TRUE(token) << token.error().Message();

  const auto requests = provider.RequestsTo("/token");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].headers.at("content-type"), "application/x-www-form-urlencoded");
  const auto form = testing::ParseForm(requests[0].body);
  std::map<std::string, std::string> fields(form.begin(), form.end());
  EXPECT_EQ(form.size(), 5u);
  EXPECT_EQ(fields["grant_type"], "authorization_code");
  EXPECT_EQ(fields["code"], "the code/+");
  EXPECT_EQ(fields["redirect_uri"], "quorinth://auth/callback");
  EXPECT_EQ(fields["client_id"], "test-client");
  EXPECT_EQ(fields["code_verifier"].size(), 43u);

  EXPECT_EQ(token->AccessToken, "at-1");
  EXPECT_EQ(token->TokenType, "Bearer");
  EXPECT_EQ(token->RefreshToken, "rt-1");
  EXPECT_GE(token->Expiry, before + std::chrono::seconds(3600) - std::chrono::seconds(1));
  EXPECT_LE(token->Expiry, after + std::chrono::seconds(3600));
  EXPECT_EQ(token->Extra, body.dump());
  EXPECT_TRUE(token->Valid());
}

// Errors echo the status and the body. The reply's "code" member is left out of the echoed JSON,
// and the sent code never appears in any message. An error member fails even with status 200.
// expires_in given as numeric text is accepted; other text is refused.
TEST_F(LoginTest, ExchangeAnswers) {
  struct Case {
    const char* name;
    HttpReply reply;
    std::string want;  // error text prefix; "" for success
  };
  const std::vector<Case> cases = {
      {"refused code",
       JsonReply({{"error", "invalid_grant"}, {"error_description", "grant request is invalid"}, {"code", "sent-code"}},
                 400, "Bad Request"),
       "oauth2: cannot fetch token: 400 Bad Request\n"
       "Response: {\"error\":\"invalid_grant\",\"error_description\":\"grant request is invalid\"}"},
      {"server failure without JSON", HttpReply{502, "Bad Gateway", "upstream down\n", "text/plain"},
       "oauth2: cannot fetch token: 502 Bad Gateway\nResponse: upstream down"},
      {"error with status 200", JsonReply({{"error", "slow_down"}}),
       "oauth2: cannot fetch token: 200 OK\nResponse: {\"error\":\"slow_down\"}"},
      {"not JSON", HttpReply{200, "OK", "access_token=at", "application/x-www-form-urlencoded"},
       "oauth2: cannot parse json: invalid JSON"},
      {"no access token", JsonReply({{"token_type", "Bearer"}}), "oauth2: server response missing access_token"},
      {"access token of the wrong type", JsonReply({{"access_token", 7}}),
       "oauth2: cannot parse json: member \"access_token\" is a number, not a string"},
      {"lifetime as text", JsonReply({{"access_token", "at-lifetime"}, {"expires_in", "60"}}), ""},
      {"lifetime that is no number", JsonReply({{"access_token", "at-no-lifetime"}, {"expires_in", "soon"}}),
       "oauth2: cannot parse json: member \"expires_in\" is not a number: \"soon\""},
  };
  for (const auto& c : cases) {
    provider.QueueTokenReply(c.reply);
    auto token = auth->Exchange({}, "sent-code");
    if (c.want.empty()) {
      EXPECT_TRUE(token) << c.name << ": " << token.error().Message();
    } else {
      ASSERT_FALSE(token) << c.name;
      EXPECT_TRUE(token.error().Message().starts_with(c.want)) << c.name << ": " << token.error().Message();
      EXPECT_EQ(token.error().Message().find("sent-code"), std::string::npos) << c.name;
    }
  }
  // Before any login there is no verifier to send.
  for (const auto& request : provider.RequestsTo("/token")) {
    EXPECT_EQ(request.body.find("code_verifier"), std::string::npos) << request.body;
  }
}

// The token is already stopped, so Exchange fails with kCancelled.
TEST_F(LoginTest, ExchangeCancelled) {
  std::stop_source cancelled;
  cancelled.request_stop();
  auto token = auth->Exchange(cancelled.get_token(), "code-never-sent");
  ASSERT_FALSE(token);
  EXPECT_TRUE(token.error().Is(kCancelled)) << token.error().Message();
}

// Reuses LoginTest's provider and authenticator.
class TokenSourceTest : public LoginTest {};

// With no access token, the first use refreshes and takes the rotated refresh token. The second
// use is answered from the cached token, so /token sees exactly one form, its fields in name
// order.
TEST_F(TokenSourceTest, FirstUseRefreshesThenTheTokenIsReused) {
  auto source = auth->NewTokenSource(WithRefreshToken("rt-1"));
  provider.QueueTokenReply(JsonReply({{"access_token", "at-1"}, {"refresh_token", "rt-2"}, {"expires_in", 3600}}));
  auto first = source->GetToken({});
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->AccessToken, "at-1");
  EXPECT_EQ(first->RefreshToken, "rt-2");  // rotated

  auto again = source->GetToken({});
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->AccessToken, "at-1");

  const auto requests = provider.RequestsTo("/token");
  ASSERT_EQ(requests.size(), 1u);
  const auto form = testing::ParseForm(requests[0].body);
  EXPECT_EQ(form, (std::vector<std::pair<std::string, std::string>>{
                      {"client_id", "test-client"}, {"grant_type", "refresh_token"}, {"refresh_token", "rt-1"}}));
}

// The first reply has no refresh_token, so rt-1 is kept. Its five-second lifetime makes it invalid
// at once, so the second use refreshes again with rt-1 and then picks up rt-2.
TEST_F(TokenSourceTest, KeepsTheRefreshTokenWhenNoneComesBackAndRefreshesAtExpiry) {
  auto source = auth->NewTokenSource(WithRefreshToken("rt-1"));
  // Five seconds is inside the margin before expiry: the next use refreshes.
  provider.QueueTokenReply(JsonReply({{"access_token", "at-1"}, {"expires_in", 5}}));
  provider.QueueTokenReply(JsonReply({{"access_token", "at-2"}, {"refresh_token", "rt-2"}, {"expires_in", 3600}}));

  auto first = source->GetToken({});
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->RefreshToken, "rt-1");
  EXPECT_FALSE(first->Valid());

  auto second = source->GetToken({});
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(second->AccessToken, "at-2");
  EXPECT_EQ(second->RefreshToken, "rt-2");
  const auto requests = provider.RequestsTo("/token");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(FormValue(requests[1].body, "refresh_token"), "rt-1");
}

// The failed refresh returns the provider's error. The next use retries with the same rt-1, which
// shows the failure left the stored token unchanged.
TEST_F(TokenSourceTest, AFailedRefreshKeepsTheStoredToken) {
  auto source = auth->NewTokenSource(WithRefreshToken("rt-1"));
  provider.QueueTokenReply(JsonReply({{"error", "invalid_grant"}}, 400, "Bad Request"));
  provider.QueueTokenReply(JsonReply({{"access_token", "at-1"}}));
  auto failed = source->GetToken({});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(),
            "oauth2: cannot fetch token: 400 Bad Request\nResponse: {\"error\":\"invalid_grant\"}");
  auto next = source->GetToken({});
  ASSERT_TRUE(next) << next.error().Message();
  EXPECT_EQ(FormValue(provider.RequestsTo("/token").back().body, "refresh_token"), "rt-1");
}

// With no access token and no refresh token, the source fails with the oauth2 error.
TEST_F(TokenSourceTest, NothingToRefreshWith) {
  auto got = auth->NewTokenSource(Token{})->GetToken({});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "oauth2: token expired and refresh token is not set");
}

// One reply is queued for two users starting together. Both must get at-1 while /token sees one
// request. The inner block joins the other thread before a and b are read.
TEST_F(TokenSourceTest, ConcurrentUsersShareOneRefresh) {
  auto source = auth->NewTokenSource(WithRefreshToken("rt-1"));
  provider.QueueTokenReply(JsonReply({{"access_token", "at-1"}, {"refresh_token", "rt-2"}, {"expires_in", 3600}}));
  std::latch start(2);
  std::string a, b;
  // One user waits for the other's refresh: a wait that never ends fails here.
  const quorinth::testing::Deadline deadline;
  {
    std::jthread other([&] {
      start.arrive_and_wait();
      auto t = source->GetToken(deadline.Token());
      if (t) b = t->AccessToken;
    });
    start.arrive_and_wait();
    auto t = source->GetToken(deadline.Token());
    if (t) a = t->AccessToken;
  }
  EXPECT_EQ(a, "at-1");
  EXPECT_EQ(b, "at-1");
  EXPECT_EQ(provider.RequestsTo("/token").size(), 1u);
}

// Each case sets the userinfo reply and builds a source from its own token. Success sends the
// access token as a Bearer header and keeps the claims text unchanged. When the source has no
// token, its error comes back under the "oidc: get access token:" prefix.
TEST_F(TokenSourceTest, UserInfo) {
  struct Case {
    const char* name;
    Token token;
    HttpReply reply;
    std::string want;  // error text; "" for success
  };
  const std::string claims = R"({"sub":"user-1","name":"Dev User","email":"dev@example.test"})";
  const std::vector<Case> cases = {
      {"claims", WithAccessToken("at-1"), HttpReply{200, "OK", claims}, ""},
      {"refused token", WithAccessToken("at-1"), JsonReply({{"error", "invalid_token"}}, 401, "Unauthorized"),
       "oidc: user info: 401 Unauthorized: {\"error\":\"invalid_token\"}"},
      {"subject of the wrong type", WithAccessToken("at-1"), HttpReply{200, "OK", R"({"sub":1})"},
       "oidc: failed to decode userinfo: member \"sub\" is a number, not a string"},
      {"no token", Token{}, HttpReply{200, "OK", claims},
       "oidc: get access token: oauth2: token expired and refresh token is not set"},
  };
  for (const auto& c : cases) {
    provider.SetUserInfoReply(c.reply);
    auto source = auth->NewTokenSource(c.token);
    auto info = auth->UserInfo({}, *source);
    if (c.want.empty()) {
      ASSERT_TRUE(info) << c.name << ": " << info.error().Message();
      EXPECT_EQ(info->Subject, "user-1") << c.name;
      EXPECT_EQ(info->Claims, claims) << c.name;
      EXPECT_EQ(provider.RequestsTo("/userinfo").back().headers.at("authorization"), "Bearer at-1") << c.name;
    } else {
      ASSERT_FALSE(info) << c.name;
      EXPECT_EQ(info.error().Message(), c.want) << c.name;
    }
  }
}

}  // namespace
}  // namespace quorinth::authenticator
