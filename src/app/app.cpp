/*
 * Wires the control panel's calls to the host's state: it builds the default options, keeps the
 * shell, sign-in fields, selected window and current orchestrator under one mutex, and exposes the
 * methods as JSON-returning calls. Each connect first drops the previous orchestrator, then
 * builds, wires and publishes a new one with a cancellable Context derived from the shell's done
 * token, so quitting, reconnecting or disconnecting ends a pending dial. The orchestrator's
 * callbacks and the bound calls hold only a weak pointer to the App and do nothing once it is
 * gone. Until startup stores a shell, emit drops events and done() gives a token that never stops.
 */
#include "app/app.h"

#include <cstdio>
#include <utility>

#include "build_settings.h"
#include "core/append_file.h"
#include "core/log.h"
#include "desktop/catalogue.h"
#include "platform/known_folders.h"

namespace quorinth::app {

AppOptions DefaultAppOptions(std::shared_ptr<authenticator::Authenticator> auth) {
  AppOptions options;
  options.Auth = std::move(auth);
  options.SignalingURL = settings::kSignalingUrl;
  options.SiteOrigin = settings::kSiteOrigin;
  // The factory captures a copy of the origin, so every orchestrator it makes uses the origin as
  // set here.
  options.NewOrchestrator = [origin = options.SiteOrigin] {
    return networking::ConnectionOrchestrator::Create(desktop::SystemWindowCatalogue(),
                                                      networking::SystemMediaServices(origin));
  };
  return options;
}

std::shared_ptr<App> App::New(AppOptions options) {
  // Built with new because the constructor is private; it must be owned by a shared_ptr before
  // BoundMethods or a connect calls weak_from_this.
  std::shared_ptr<App> app(new App(std::move(options)));
  auto [config, err] = config::LoadConfig();
  // A load error is only logged; the selected window is still taken from the config returned
  // alongside it.
  if (err) log::Printf("could not retrieve the configuration: {}\n", err->Message());
  app->selectedWindow_ = config.LastUsedWindow;
  return app;
}

App::App(AppOptions options) : options_(std::move(options)) {}

App::~App() {
  // The process keeps one App for its whole life; a test's App closes what it opened.
  if (orchestratorStop_) orchestratorStop_->Cancel();
  // Cancels before closing, as dropOrchestrator does, so a dial or registration waiting on the
  // token is released first.
  if (orchestrator_) orchestrator_->Close();
}

void App::startup(std::shared_ptr<platform::Shell> ctx) {
  {
    std::lock_guard lock(mu_);
    // Stored under the lock because shell() reads it from the shell's and the orchestrator's
    // threads.
    ctx_ = ctx;
  }
  // Only production builds write to the log file; if it cannot be opened, the error goes to the
  // current output and logging stays there.
  if (ctx->BuildType() == "production") {
    auto file = OpenLogFile();
    if (!file) {
      log::Print(file.error().Message());
    } else {
      log::SetOutput(*file);
    }
    log::Print("----- Quorinth Host Starting -----");
  }
  // A failed refresh at start is only logged; startup carries on signed out.
  if (auto st = refreshAccessToken(); !st) {
    log::Printf("Failed to refresh access token: {}", st.error().Message());
  }
}

void App::shutdown(const std::shared_ptr<platform::Shell>& /*ctx*/) {
  // Nothing to tear down: the process ends right after.
}

std::shared_ptr<platform::Shell> App::shell() const {
  std::lock_guard lock(mu_);
  return ctx_;
}

std::stop_token App::done() const {
  auto ctx = shell();
  // A default stop_token has no stop state, so a Context built from it ends only when cancelled
  // itself.
  return ctx ? ctx->Done() : std::stop_token{};
}

void App::emit(std::string_view name, const std::string& jsonArgument) const {
  if (auto ctx = shell()) ctx->EmitEvent(name, jsonArgument);
}

AppState App::GetAppState() const {
  std::shared_ptr<networking::ConnectionOrchestrator> orchestrator;
  AppState state;
  {
    std::lock_guard lock(mu_);
    orchestrator = orchestrator_;
    state.AuthLoading = authLoading_;
    state.AccessToken = accessToken_;
    state.Profile = profile_;
  }
  // The orchestrator has a lock of its own, which is not taken under ours.
  if (orchestrator) state.ConnectionStatus = networking::String(orchestrator->GetStatus());
  return state;
}

config::Config App::GetConfig() const {
  auto [config, err] = config::LoadConfig();
  if (err) log::Printf("could not retrieve the configuration: {}\n", err->Message());
  return config;
}

Status App::SetConfig(const config::Config& config) {
  return config::SaveConfig(config);
}

std::optional<desktop::WindowInfo> App::SelectedWindow() const {
  std::lock_guard lock(mu_);
  return selectedWindow_;
}

void App::setSelectedWindow(const desktop::WindowInfo& window) {
  {
    std::lock_guard lock(mu_);
    selectedWindow_ = window;
  }
  // One load-change-save, so a concurrent save of the page is not half lost.
  (void)config::UpdateConfig([&](config::Config& c) { c.LastUsedWindow = window; });
}

void App::dropOrchestrator() {
  std::shared_ptr<networking::ConnectionOrchestrator> old;
  std::shared_ptr<Context> oldStop;
  {
    std::lock_guard lock(mu_);
    // Both fields are emptied under the lock, so a concurrent RegisterAsWebRTCHost sees "not
    // connected" while Cancel and Close run outside it.
    old = std::move(orchestrator_);
    oldStop = std::move(orchestratorStop_);
  }
  // A dial or registration still waiting on the old connection ends now.
  if (oldStop) oldStop->Cancel();
  if (old) old->Close();
}

Status App::ConnectToWebRTCSignalingServer() {
  dropOrchestrator();

  auto orchestrator = options_.NewOrchestrator();
  std::weak_ptr<App> weak = weak_from_this();
  // Every callback is set before the orchestrator is published or connected, so none fires unset.
  orchestrator->GetAccessToken = [weak]() -> std::string {
    auto self = weak.lock();
    if (!self) return {};
    std::lock_guard lock(self->mu_);
    return self->accessToken_;
  };
  orchestrator->GetSelectedWindow = [weak]() -> std::optional<desktop::WindowInfo> {
    auto self = weak.lock();
    return self ? self->SelectedWindow() : std::nullopt;
  };
  orchestrator->SetSelectedWindow = [weak](const desktop::WindowInfo& window) {
    if (auto self = weak.lock()) self->setSelectedWindow(window);
  };
  // Loads the configuration on each call, so a saved change applies to the next capture without
  // reconnecting; a load error is ignored.
  orchestrator->GetVideoCaptureOptions = [] { return config::LoadConfig().first.VideoCaptureOptions; };
  orchestrator->OnStateChanged = [weak](networking::ConnectionStatus status) {
    // The status's integer value as text, e.g. "2", is itself valid JSON for the page.
    if (auto self = weak.lock()) self->emit("state_changed", std::to_string(static_cast<int>(status)));
  };
  orchestrator->OnError = [weak](const std::string& code, const std::string& message) {
    auto self = weak.lock();
    if (!self) return;
    json::Value payload = json::Value::object();
    payload["code"] = code;
    // The message is redacted before it reaches the page; the code is sent unchanged.
    payload["error"] = log::Redact(message);
    self->emit("connection_orchestrator_error", json::Dump(payload));
  };

  // Quitting the program, or a later connect or disconnect, ends the dial.
  auto stop = std::make_shared<Context>(done());
  {
    std::lock_guard lock(mu_);
    orchestrator_ = orchestrator;
    orchestratorStop_ = stop;
  }
  // Called outside the lock; if another connect or disconnect drops this orchestrator meanwhile,
  // its stop context cancels this dial.
  return orchestrator->Connect(options_.SignalingURL, {}, stop->Token());
}

Status App::RegisterAsWebRTCHost() {
  std::shared_ptr<networking::ConnectionOrchestrator> orchestrator;
  std::shared_ptr<Context> stop;
  {
    std::lock_guard lock(mu_);
    orchestrator = orchestrator_;
    stop = orchestratorStop_;
  }
  if (!orchestrator) return Fail("not connected");
  // With no stop context the registration gets a token that is never stopped.
  return orchestrator->RequestRegisterHost(stop ? stop->Token() : std::stop_token{});
}

Status App::Disconnect() {
  dropOrchestrator();
  return {};
}

void App::OpenReaderInBrowser() {
  if (auto ctx = shell()) ctx->OpenURL(options_.SiteOrigin + "/reader");
}

std::vector<platform::BoundMethod> App::BoundMethods() {
  using Call = std::function<Result<std::string>(std::string_view)>;
  std::weak_ptr<App> weak = weak_from_this();
  // Success becomes the JSON text "null"; a failure passes its error through.
  auto status = [](const Status& st) -> Result<std::string> {
    if (!st) return Fail(st.error());
    return std::string("null");
  };
  // Each call locks the App only for its own duration and fails with a message once the App has
  // ended.
  auto bind = [weak](auto body) -> Call {
    return [weak, body](std::string_view args) -> Result<std::string> {
      auto self = weak.lock();
      if (!self) return Fail("the application has ended");
      return body(*self, args);
    };
  };
  return {
      {"GetAppState", bind([](App& a, std::string_view) -> Result<std::string> {
         return json::Encode(a.GetAppState());
       })},
      {"GetConfig", bind([](App& a, std::string_view) -> Result<std::string> {
         return json::Encode(a.GetConfig());
       })},
      {"SetConfig", bind([status](App& a, std::string_view args) -> Result<std::string> {
         auto parsed = json::Parse(args);
         if (!parsed) return Fail(std::move(parsed.error()));
         // The arguments arrive as a JSON array of the call's arguments, e.g. [{...}]; exactly one
         // element is accepted.
         if (!parsed->is_array() || parsed->size() != 1) return Fail("SetConfig takes one argument, the configuration");
         config::Config config;
         if (auto st = json::FromValue((*parsed)[0], config); !st) return Fail(std::move(st.error()));
         return status(a.SetConfig(config));
       })},
      {"ConnectToWebRTCSignalingServer", bind([status](App& a, std::string_view) {
         return status(a.ConnectToWebRTCSignalingServer());
       })},
      {"RegisterAsWebRTCHost", bind([status](App& a, std::string_view) {
         return status(a.RegisterAsWebRTCHost());
       })},
      {"Disconnect", bind([status](App& a, std::string_view) { return status(a.Disconnect()); })},
      {"OpenReaderInBrowser", bind([](App& a, std::string_view) -> Result<std::string> {
         a.OpenReaderInBrowser();
         return std::string("null");
       })},
      {"Login", bind([status](App& a, std::string_view) { return status(a.Login()); })},
      {"Logout", bind([status](App& a, std::string_view) { return status(a.Logout()); })},
  };
}

Result<std::FILE*> OpenLogFile() {
  // Opens only the file under the data home; whether the folder exists is left to OpenForAppend.
  return OpenForAppend(platform::DataHome() / "quorinth-host" / "quorinth-host.log");
}

}  // namespace quorinth::app
