// The App against the reference service (its OpenID Connect provider and
// signaling server) and the desktop's real secret store, with a test shell
// that records what the App asks of the window.

#include "app/app.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/process.h"
#include "platform/credential_store.h"
#include "support/deadline.h"
#include "support/glib_sanitizer_hooks.h"
#include "support/reference_service.h"

namespace quorinth::app {
namespace {

namespace fs = std::filesystem;

// One event the App sent to the window. The argument is kept as the exact JSON text, so tests
// compare whole strings such as {"status":"success"}.
struct Emitted {
  std::string name;
  std::string argument;
};

// Records what the App asks of the window instead of acting on it. Events, opened URLs and window
// shows share one mutex, because the App may emit from other threads. Each event wakes waiters on
// cv_, which lets WaitFor block until an asynchronous event arrives. Nothing here ever stops
// done_, so the App never sees shutdown from this shell.
class TestShell : public platform::Shell {
 public:
  // The notify happens while the lock is still held. A waiter in WaitFor therefore re-checks its
  // predicate only after the new event is in events_.
  void EmitEvent(std::string_view name, std::string_view jsonArgument) override {
    std::lock_guard lock(mu_);
    events_.push_back({std::string(name), std::string(jsonArgument)});
    cv_.notify_all();
  }
  // No notification here: tests read URLs only after the call that opens them (Login,
  // OpenReaderInBrowser) has returned.
  void OpenURL(std::string_view url) override {
    std::lock_guard lock(mu_);
    urls_.emplace_back(url);
  }
  void ShowWindow() override {
    std::lock_guard lock(mu_);
    ++shown_;
  }
  std::string BuildType() const override { return "dev"; }
  std::stop_token Done() const override { return done_.get_token(); }

  // Returns a copy, so callers iterate without holding mu_ while the App keeps emitting.
  std::vector<Emitted> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  // Keeps emission order and duplicates. Comparing the result to a vector therefore checks count
  // and order too; for example, two "null" state changes must appear as {"null","null"}.
  std::vector<std::string> Arguments(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& e : Events()) {
      if (e.name == name) out.push_back(e.argument);
    }
    return out;
  }
  // Waits until `name` has been emitted `count` times in all.
  bool WaitFor(std::string_view name, std::size_t count, std::stop_token token) const {
    std::unique_lock lock(mu_);
    // The stop_token overload returns the predicate's value. It is false when the deadline stops
    // the token before `count` is reached. Events emitted before the call count too, back to the
    // last Clear.
    return cv_.wait(lock, token, [&] {
      std::size_t n = 0;
      for (const auto& e : events_) n += e.name == name ? 1 : 0;
      return n >= count;
    });
  }
  // Resets the three records but not done_. Each case of a table then judges only what its own
  // call produced.
  void Clear() {
    std::lock_guard lock(mu_);
    events_.clear();
    urls_.clear();
    shown_ = 0;
  }
  std::vector<std::string> URLs() const {
    std::lock_guard lock(mu_);
    return urls_;
  }
  int Shown() const {
    std::lock_guard lock(mu_);
    return shown_;
  }

 private:
  // Mutable so that the const readers can lock. cv_ must be condition_variable_any, because only
  // that type has the wait overload taking a stop_token.
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  std::vector<Emitted> events_;
  std::vector<std::string> urls_;
  int shown_ = 0;
  std::stop_source done_;
};

// One reference service and a private configuration folder for the suite.
class AppTest : public ::testing::Test {
 protected:
  // Starts one reference service for the whole suite. If starting fails, the ASSERT returns early
  // and service_ stays null, which SetUp turns into a skip for every test. The config folder is
  // named by process id. The XDG variables point code that follows the XDG base-directory rules at
  // it instead of the user's own folders. XDG_CONFIG_DIRS names an etc folder that is never
  // created, so no system-wide configuration is found.
  static void SetUpTestSuite() {
    auto started = testing::ReferenceService::Start({"QUORINTH_SERVICE_QUIET=1"});
    ASSERT_TRUE(started) << started.error().Message();
    // The started service is moved onto the heap and held through the static raw pointer until
    // TearDownTestSuite deletes it.
    service_ = new testing::ReferenceService(std::move(*started));
    root_ = fs::temp_directory_path() / ("quorinth-app-test-" + std::to_string(::getpid()));
    fs::create_directories(root_ / "config");
    // The final argument 1 overwrites any value inherited from the environment running the tests.
    setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    setenv("XDG_CONFIG_DIRS", (root_ / "etc").c_str(), 1);
  }
  // Deleting a null service_ is harmless when start failed. remove_all then drops the whole
  // per-process folder.
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
    fs::remove_all(root_);
  }

  // Skips rather than fails when the suite has no service. The store entry name joins the process
  // id and test name. The delete that follows clears any entry left under that name, which the
  // first-run test depends on: it expects "secret not found in keyring". Its result is ignored
  // because a missing entry is the usual case.
  void SetUp() override {
    if (service_ == nullptr) GTEST_SKIP() << "no reference service";
    // A store entry of this test's own, so tests running side by side never meet.
    entry_.Service = "QuorinthTest-" + std::to_string(::getpid()) + "-" +
                     ::testing::UnitTest::GetInstance()->current_test_info()->name();
    (void)platform::DeleteSecret(entry_.Service, entry_.Account);
  }
  // Removes the test's secret from the desktop store. The result is ignored, since a test may
  // already have logged out.
  void TearDown() override { (void)platform::DeleteSecret(entry_.Service, entry_.Account); }

  // Starts from the built-in settings and points issuer and audience at the reference service.
  // Discovery runs inside New, bounded by the test's deadline. On failure the EXPECT records the
  // error and nullptr comes back, so callers ASSERT on the result.
  std::shared_ptr<authenticator::Authenticator> NewAuthenticator() {
    authenticator::Settings settings = authenticator::BuildSettings();
    settings.IssuerURL = service_->issuer;
    settings.Audience = service_->origin;
    auto auth = authenticator::Authenticator::New(settings, deadline_.Token());
    EXPECT_TRUE(auth) << auth.error().Message();
    return auth ? *auth : nullptr;
  }

  // Every App a test builds uses the same entry_. That shared store entry is what lets a later App
  // restore the token an earlier one saved.
  std::shared_ptr<App> NewApp(std::shared_ptr<authenticator::Authenticator> auth) {
    AppOptions options = DefaultAppOptions(std::move(auth));
    options.Credentials = entry_;
    options.SignalingURL = service_->signaling;
    options.SiteOrigin = service_->origin;
    auto app = App::New(std::move(options));
    return app;
  }

  // Signs in as the dev user at the login URL the app opened; the provider's
  // redirect to our scheme, as the browser would hand it to a second start.
  std::string DriveLogin(const std::string& loginURL) {
    // Runs the helper script under node with the login URL and the dev user's name and password.
    // Its stdout is taken as the callback URL, and trailing CR/LF is stripped so the URL parses
    // and compares exactly. Any failure yields an empty string after recording the error.
    auto run = quorinth::Run(deadline_.Token(), "/usr/bin/node",
                   {std::string(QUORINTH_SOURCE_DIR) + "/tests/support/drive_login.mjs", loginURL, "dev", "dev"});
    EXPECT_TRUE(run) << run.error().Message();
    if (!run) return {};
    EXPECT_TRUE(run->Status.Success()) << run->Status.ToString();
    std::string out(run->Stdout.begin(), run->Stdout.end());
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  }

  // The app after a completed login: the callback URL it would receive.
  std::string LoginCallback(App& app, TestShell& shell) {
    // Counts URLs first, so the check is that Login opened exactly one more. The newest one is
    // driven. With none, the empty result fails the caller's starts_with assertion.
    auto before = shell.URLs().size();
    EXPECT_TRUE(app.Login());
    auto urls = shell.URLs();
    EXPECT_EQ(urls.size(), before + 1);
    return urls.empty() ? std::string() : DriveLogin(urls.back());
  }

  // Static inline, so every test in the suite shares the one service and folder.
  static inline testing::ReferenceService* service_ = nullptr;
  static inline fs::path root_;
  CredentialEntry entry_;
  // A per-test deadline whose token bounds discovery, the node run and every WaitFor.
  testing::Deadline deadline_;
};

TEST_F(AppTest, SignInStoresTheRefreshTokenAndTheNextStartSignsInSilently) {
  log::Capture logged;
  auto shell = std::make_shared<TestShell>();
  auto auth = NewAuthenticator();
  ASSERT_TRUE(auth);

  // First run: nothing stored yet.
  auto app = NewApp(auth);
  // First start: the entry was deleted in SetUp, so the refresh fails. The failure is logged, no
  // state change is emitted and the access token stays empty.
  app->startup(shell);
  EXPECT_TRUE(logged.Contains("Error retrieving refresh token from keyring: secret not found in keyring"));
  EXPECT_TRUE(logged.Contains("Failed to refresh access token: secret not found in keyring"));
  EXPECT_TRUE(shell->Arguments("state_changed").empty());
  EXPECT_EQ(app->GetAppState().AccessToken, "");

  const std::string callback = LoginCallback(*app, *shell);
  ASSERT_TRUE(callback.starts_with("quorinth://auth/callback?")) << callback;
  EXPECT_TRUE(logged.Contains("Opening browser to URL: " + shell->URLs().back()));
  // Hands the callback over as a second launch would, with another flag before it and "/" as the
  // working directory. Handling it shows the window once and emits one successful auth_complete.
  app->onSecondInstanceLaunch({{"--flag", callback}, "/"});
  EXPECT_EQ(shell->Shown(), 1);
  ASSERT_EQ(shell->Arguments("auth_complete"), std::vector<std::string>{R"({"status":"success"})"});
  EXPECT_TRUE(logged.Contains("user opened second instance --flag,quorinth://auth/callback"));
  EXPECT_TRUE(logged.Contains("Saved refresh token to keyring: " + entry_.Service + ":default_user"));
  EXPECT_TRUE(logged.Contains("Login successful!"));

  const AppState signedIn = app->GetAppState();
  EXPECT_FALSE(signedIn.AccessToken.empty());
  EXPECT_EQ(signedIn.Profile.Sub, "user-dev");
  EXPECT_EQ(signedIn.Profile.Name, "Dev User");
  EXPECT_EQ(signedIn.Profile.Aud, authenticator::BuildSettings().ClientID);
  auto stored = platform::GetSecret(entry_.Service, entry_.Account);
  ASSERT_TRUE(stored) << stored.error().Message();
  ASSERT_FALSE(stored->empty());

  // The access token registers with the signaling server.
  ASSERT_TRUE(app->ConnectToWebRTCSignalingServer());
  // Connecting alone leaves the status "Disconnected". Registering emits state_changed from
  // another thread, hence the bounded WaitFor before its argument "1" is read.
  EXPECT_EQ(app->GetAppState().ConnectionStatus, "Disconnected");
  ASSERT_TRUE(app->RegisterAsWebRTCHost());
  ASSERT_TRUE(shell->WaitFor("state_changed", 1, deadline_.Token()));
  EXPECT_EQ(shell->Arguments("state_changed").back(), "1");
  EXPECT_EQ(app->GetAppState().ConnectionStatus, "Peerless");
  ASSERT_TRUE(app->Disconnect());
  EXPECT_EQ(app->GetAppState().ConnectionStatus, "");

  // The next start: restored from the store; the provider rotates the token.
  auto shell2 = std::make_shared<TestShell>();
  // A new App on a fresh shell with the same store entry. startup reads the stored refresh token
  // and signs in without a browser: two "null" state changes and one success event.
  auto next = NewApp(auth);
  next->startup(shell2);
  EXPECT_EQ(shell2->Arguments("state_changed"), (std::vector<std::string>{"null", "null"}));
  EXPECT_EQ(shell2->Arguments("auth_complete"), std::vector<std::string>{R"({"status":"success"})"});
  const AppState restored = next->GetAppState();
  EXPECT_FALSE(restored.AuthLoading);
  EXPECT_FALSE(restored.AccessToken.empty());
  EXPECT_EQ(restored.Profile.Sub, "user-dev");
  EXPECT_EQ(restored.Profile.Sid, "");  // user information carries no session id
  auto rotated = platform::GetSecret(entry_.Service, entry_.Account);
  ASSERT_TRUE(rotated);
  // The stored value changed, which shows the provider returned a new refresh token and the App
  // saved it over the old one.
  EXPECT_NE(*rotated, *stored);

  // And once more with the rotated token.
  auto third = NewApp(auth);
  // No startup: refreshAccessToken alone signs in with the rotated token from the store.
  ASSERT_TRUE(third->refreshAccessToken());
  EXPECT_FALSE(third->GetAppState().AccessToken.empty());

  // Logout forgets the user; a second logout finds nothing to delete.
  ASSERT_TRUE(next->Logout());
  EXPECT_EQ(next->GetAppState().AccessToken, "");
  EXPECT_EQ(next->GetAppState().Profile, Profile{});
  auto again = next->Logout();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "secret not found in keyring");
  EXPECT_TRUE(logged.Contains("Error deleting refresh token from keyring: secret not found in keyring"));

  // No token or code reached a line.
  const std::string code = QueryValue(*ParseQuery(callback.substr(callback.find('?') + 1)), "code");
  for (const auto& line : logged.Lines()) {
    for (const std::string& secret : {signedIn.AccessToken, *stored, *rotated, restored.AccessToken, code}) {
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
  }
}

// Feeds callbacks that must not sign in and checks which auth_complete error, if any, each one
// produces.
TEST_F(AppTest, CallbacksThatAreRefused) {
  auto auth = NewAuthenticator();
  ASSERT_TRUE(auth);
  auto shell = std::make_shared<TestShell>();
  auto app = NewApp(auth);
  app->startup(shell);

  // Before any login of this run.
  shell->Clear();
  // No Login has run yet, so no state exists to compare against and the App reports
  // app_auth_state_not_set.
  app->onSecondInstanceLaunch({{"quorinth://auth/callback?code=code-never-issued&state=s"}, "/"});
  EXPECT_EQ(shell->Arguments("auth_complete"),
            std::vector<std::string>{R"({"status":"error","error":"app_auth_state_not_set"})"});

  // Two logins, so firstState is stale and only the second state is current. The state is
  // percent-escaped before it goes into the URLs below.
  ASSERT_TRUE(app->Login());
  const std::string firstState = auth->State();
  ASSERT_TRUE(app->Login());
  const std::string state = QueryEscape(auth->State());
  ASSERT_NE(firstState, auth->State());

  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string error;  // empty: no event
  };
  const Case cases[] = {
      {"no arguments", {}, ""},
      {"no URL of ours", {"--minimized"}, ""},
      {"scheme in other letter case", {"QUORINTH://auth/callback?code=code-never-issued&state=" + state}, ""},
      {"another path of our scheme", {"quorinth://settings?code=code-never-issued&state=" + state}, ""},
      {"the first URL of ours decides", {"quorinth://other", "quorinth://auth/callback?code=code-never-issued&state=" + state}, ""},
      {"unparsable", {"quorinth://auth/callback?code=%zz&state=" + state}, ""},
      {"code without state", {"quorinth://auth/callback?code=code-never-issued"}, "invalid_callback_url"},
      {"state without code", {"quorinth://auth/callback?state=" + state}, "invalid_callback_url"},
      {"state of the earlier login", {"quorinth://auth/callback?code=code-never-issued&state=" + QueryEscape(firstState)},
       "auth_state_mismatch"},
      {"a code the provider never issued", {"quorinth://auth/callbackX?code=code-never-issued&state=" + state},
       "code_exchange_failed"},
  };
  for (const auto& c : cases) {
    shell->Clear();
    // Every case shows the window exactly once, even when the arguments are ignored.
    app->onSecondInstanceLaunch({c.args, "/tmp"});
    EXPECT_EQ(shell->Shown(), 1) << c.name;
    const auto events = shell->Arguments("auth_complete");
    if (c.error.empty()) {
      EXPECT_TRUE(events.empty()) << c.name;
    } else {
      EXPECT_EQ(events, std::vector<std::string>{R"({"status":"error","error":")" + c.error + R"("})"}) << c.name;
    }
  }
  // After all cases, none of the callbacks signed the App in.
  EXPECT_EQ(app->GetAppState().AccessToken, "");
}

// With no connection, Disconnect succeeds as a no-op, while registering fails with "not connected"
// and emits nothing.
TEST_F(AppTest, ConnectionMethodsWithoutAConnection) {
  auto app = NewApp(NewAuthenticator());
  auto shell = std::make_shared<TestShell>();
  app->startup(shell);
  EXPECT_EQ(app->GetAppState().ConnectionStatus, "");
  EXPECT_TRUE(app->Disconnect());
  auto registered = app->RegisterAsWebRTCHost();
  ASSERT_FALSE(registered);
  EXPECT_EQ(registered.error().Message(), "not connected");

  // Signed out, the server refuses the registration and the page hears why.
  ASSERT_TRUE(app->ConnectToWebRTCSignalingServer());
  EXPECT_FALSE(app->RegisterAsWebRTCHost());
  ASSERT_TRUE(shell->WaitFor("connection_orchestrator_error", 1, deadline_.Token()));
  EXPECT_EQ(shell->Arguments("connection_orchestrator_error").front(),
            R"({"code":"register_host_error","error":"accessToken is required"})");

  // The reader page is opened at the service origin plus "/reader".
  app->OpenReaderInBrowser();
  EXPECT_EQ(shell->URLs(), std::vector<std::string>{service_->origin + "/reader"});
}

// Each bound method takes a JSON array of arguments and returns JSON text. These calls go through
// the table without startup, so the state is the fresh default.
TEST_F(AppTest, BoundMethodsSpeakJSON) {
  auto app = NewApp(NewAuthenticator());
  std::map<std::string, platform::BoundMethod> methods;
  for (auto& m : app->BoundMethods()) methods.emplace(m.name, m);
  ASSERT_EQ(methods.size(), 9u);

  auto state = methods.at("GetAppState").call("[]");
  ASSERT_TRUE(state);
  // The whole serialized state, key order included. The profile keys are lower-case and
  // alphabetical, and empty values serialize as "" or 0.
  EXPECT_EQ(*state, R"({"ConnectionStatus":"","AuthLoading":false,"AccessToken":"","Profile":{"aud":"","exp":0,)"
                    R"("family_name":"","given_name":"","iat":0,"iss":"","name":"","nickname":"","picture":"",)"
                    R"("sid":"","sub":"","updated_at":""}})");

  const std::string saved =
      R"([{"lastUsedWindow":null,"videoCaptureOptions":{"encoder":2,"frameRate":30,"displayBorder":1,)"
      R"("captureCursor":0,"maxDimension":1280,"bitRate":"3M","bufSize":"4.5M"}}])";
  // SetConfig takes a one-element array and GetConfig returns the bare object. Wrapping it in
  // brackets checks a byte-exact round trip.
  ASSERT_TRUE(methods.at("SetConfig").call(saved));
  auto config = methods.at("GetConfig").call("[]");
  ASSERT_TRUE(config);
  EXPECT_EQ("[" + *config + "]", saved);

  // Refused arguments: an empty array, an object instead of an array, a string where a number
  // belongs, and truncated JSON.
  for (const char* bad : {"[]", "{}", R"([{"videoCaptureOptions":{"encoder":"fast"}}])", "[1"}) {
    EXPECT_FALSE(methods.at("SetConfig").call(bad)) << bad;
  }
  auto unconnected = methods.at("RegisterAsWebRTCHost").call("[]");
  ASSERT_FALSE(unconnected);
  EXPECT_EQ(unconnected.error().Message(), "not connected");
}

// DecodeProfile keeps updated_at as text whether it arrives as a string or a number (1700000000
// becomes "1700000000") and ignores unknown claims like email. It refuses an audience list, an exp
// given as text, and anything that is not a JSON object.
TEST(ProfileTest, DecodesClaimsAsTheProviderWritesThem) {
  struct Case {
    const char* claims;
    bool ok;
    const char* updatedAt;
  };
  const Case cases[] = {
      {R"({"sub":"u","name":"N","updated_at":"2024-01-01T00:00:00.000Z","email":"x@y"})", true,
       "2024-01-01T00:00:00.000Z"},
      {R"({"sub":"u","updated_at":1700000000})", true, "1700000000"},
      {R"({"sub":"u","aud":["a","b"]})", false, ""},
      {R"({"sub":"u","exp":"soon"})", false, ""},
      {"[]", false, ""},
  };
  for (const auto& c : cases) {
    auto profile = DecodeProfile(c.claims);
    ASSERT_EQ(profile.has_value(), c.ok) << c.claims;
    if (c.ok) {
      EXPECT_EQ(profile->Updated_at, c.updatedAt) << c.claims;
    }
  }
}

}  // namespace
}  // namespace quorinth::app
