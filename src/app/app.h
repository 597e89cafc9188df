#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "authenticator/authenticator.h"
#include "config/config.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "desktop/window_info.h"
#include "networking/connection_orchestrator.h"
#include "platform/shell.h"

namespace quorinth::app {

// The user's claims as the identity provider states them.
struct Profile {
  std::string Aud;
  std::int64_t Exp = 0;
  std::string Family_name;
  std::string Given_name;
  std::int64_t Iat = 0;
  std::string Iss;
  std::string Name;
  std::string Nickname;
  std::string Picture;
  std::string Sid;
  std::string Sub;
  std::string Updated_at;

  bool operator==(const Profile&) const = default;
};

// The snapshot the control panel reads.
struct AppState {
  std::string ConnectionStatus;  // empty when there is no orchestrator
  bool AuthLoading = false;
  std::string AccessToken;
  app::Profile Profile;
};

// The credential store entry that keeps the refresh token.
struct CredentialEntry {
  std::string Service = "Quorinth";
  std::string Account = "default_user";
};

// What the App is built from besides its configuration. The defaults are the
// real ones; tests replace what they must.
struct AppOptions {
  std::shared_ptr<authenticator::Authenticator> Auth;
  CredentialEntry Credentials;
  std::string SignalingURL;
  std::string SiteOrigin;
  // A new orchestrator for each connect.
  std::function<std::shared_ptr<networking::ConnectionOrchestrator>()> NewOrchestrator;
};
AppOptions DefaultAppOptions(std::shared_ptr<authenticator::Authenticator> auth);

// The object bound to the control panel: the page's whole view of the host.
// Its methods run on the shell's threads and the orchestrator's callbacks on
// the orchestrator's; one lock guards the fields they share, and no lock is
// held across a call into the network, the store or the orchestrator.
class App : public std::enable_shared_from_this<App> {
 public:
  // The selected window comes from the configuration file.
  static std::shared_ptr<App> New(AppOptions options);

  App(const App&) = delete;
  App& operator=(const App&) = delete;
  ~App();

  // Lifecycle hooks of the shell.
  void startup(std::shared_ptr<platform::Shell> ctx);
  void shutdown(const std::shared_ptr<platform::Shell>& ctx);

  // The bound methods.
  AppState GetAppState() const;
  config::Config GetConfig() const;
  Status SetConfig(const config::Config& config);
  Status ConnectToWebRTCSignalingServer();
  Status RegisterAsWebRTCHost();
  Status Disconnect();
  void OpenReaderInBrowser();
  Status Login();
  Status Logout();

  // Sign-in: the hand-over of a later start, and the restore at start.
  void onSecondInstanceLaunch(const platform::SecondInstanceData& data);
  Status refreshAccessToken();

  // The nine methods as the shell binds them (JSON in and out).
  std::vector<platform::BoundMethod> BoundMethods();

  std::optional<desktop::WindowInfo> SelectedWindow() const;

 private:
  explicit App(AppOptions options);

  void emit(std::string_view name, const std::string& jsonArgument) const;
  std::shared_ptr<platform::Shell> shell() const;
  std::stop_token done() const;
  void setSelectedWindow(const desktop::WindowInfo& window);
  // Closes and forgets the current orchestrator, if any.
  void dropOrchestrator();
  void setSignedIn(std::string accessToken, Profile profile);
  void setAuthLoading(bool loading);

  const AppOptions options_;

  mutable std::mutex mu_;
  std::shared_ptr<platform::Shell> ctx_;
  std::shared_ptr<networking::ConnectionOrchestrator> orchestrator_;
  // Cancels a dial or registration of the current orchestrator when it is replaced.
  std::shared_ptr<Context> orchestratorStop_;
  std::optional<desktop::WindowInfo> selectedWindow_;
  bool authLoading_ = false;
  std::string accessToken_;
  Profile profile_;
};

// A Profile from the claims of an ID token or of the user-info answer. A
// standard provider writes "updated_at" as a number; it is kept as its text.
Result<Profile> DecodeProfile(std::string_view claims);

// The log file of a production build: "quorinth-host/quorinth-host.log" under
// the data home, appended to, never created with its folder.
Result<std::FILE*> OpenLogFile();

}  // namespace quorinth::app

namespace quorinth::json {

template <>
struct Record<app::Profile> {
  using T = app::Profile;
  static constexpr auto fields =
      std::make_tuple(F("aud", &T::Aud), F("exp", &T::Exp), F("family_name", &T::Family_name),
                      F("given_name", &T::Given_name), F("iat", &T::Iat), F("iss", &T::Iss), F("name", &T::Name),
                      F("nickname", &T::Nickname), F("picture", &T::Picture), F("sid", &T::Sid), F("sub", &T::Sub),
                      F("updated_at", &T::Updated_at));
};

template <>
struct Record<app::AppState> {
  using T = app::AppState;
  static constexpr auto fields =
      std::make_tuple(F("ConnectionStatus", &T::ConnectionStatus), F("AuthLoading", &T::AuthLoading),
                      F("AccessToken", &T::AccessToken), F("Profile", &T::Profile));
};

}  // namespace quorinth::json
