// A headless host for local runs and end-to-end tests: signs in through the
// reference service's dev token hook (or takes a token from the environment),
// registers with the signaling server, serves the viewer's window list, window
// choice and readiness questions with the real window catalogue, and reconnects
// when the connection ends, at most once per second. Ctrl-C or SIGTERM ends it.

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "build_settings.h"
#include "config/config.h"
#include "core/allocator.h"
#include "core/context.h"
#include "core/json.h"
#include "core/log.h"
#include "desktop/catalogue.h"
#include "devhost/stop_signals.h"
#include "http/http_client.h"
#include "networking/connection_orchestrator.h"
#include "ocr/ocr.h"

namespace quorinth {
namespace {

struct Options {
  std::string origin = settings::kSiteOrigin;
  std::string signalingUrl;  // derived from the origin when empty
  bool gatherLoopback = false;
};

struct TokenResponse {
  std::string access_token;
};

}  // namespace
}  // namespace quorinth

template <>
struct quorinth::json::Record<quorinth::TokenResponse> {
  static constexpr auto fields = std::make_tuple(F("access_token", &quorinth::TokenResponse::access_token));
};

namespace quorinth {
namespace {

void Usage() {
  std::fprintf(stderr,
               "usage: quorinth-devhost [--service ORIGIN] [--signaling URL] [--gather-loopback]\n"
               "  ORIGIN defaults to %s; the signaling URL to ws(s)://<origin host>/.\n"
               "  --gather-loopback offers 127.0.0.1 as an ICE candidate, for a viewer on this machine.\n"
               "  The access token comes from QUORINTH_ACCESS_TOKEN, else from ORIGIN/dev/tokens\n"
               "  (the reference service's test hook).\n",
               settings::kSiteOrigin);
}

std::optional<Options> ParseArgs(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if ((arg == "--service" || arg == "--signaling") && i + 1 < argc) {
      (arg == "--service" ? options.origin : options.signalingUrl) = argv[++i];
    } else if (arg == "--gather-loopback") {
      options.gatherLoopback = true;
    } else {
      return std::nullopt;
    }
  }
  while (!options.origin.empty() && options.origin.back() == '/') options.origin.pop_back();
  if (options.signalingUrl.empty()) {
    const bool secure = options.origin.starts_with("https://");
    const auto hostStart = options.origin.find("://");
    if (hostStart == std::string::npos) return std::nullopt;
    options.signalingUrl = (secure ? "wss://" : "ws://") + options.origin.substr(hostStart + 3) + "/";
  }
  return options;
}

Result<std::string> AccessToken(const Options& options, std::stop_token token) {
  if (const char* fromEnv = std::getenv("QUORINTH_ACCESS_TOKEN"); fromEnv != nullptr && *fromEnv != '\0') {
    return std::string(fromEnv);
  }
  http::Request request;
  request.method = "POST";
  request.url = options.origin + "/dev/tokens";
  request.headers = {{"Content-Type", "application/json"}};
  request.body = "{}";
  auto response = http::Send(request, std::move(token));
  if (!response) return Fail(Wrap(response.error(), "could not get a token from the dev token hook"));
  if (response->status != 200) return Fail(Errorf("dev token hook: {}", response->statusText));
  auto decoded = json::Decode<TokenResponse>(response->body);
  if (!decoded) return Fail(Wrap(decoded.error(), "dev token hook"));
  if (decoded->access_token.empty()) return Fail("dev token hook: no access token");
  return decoded->access_token;
}

// Waits `delay` or until cancelled; returns false when cancelled.
bool Pause(std::stop_token token, std::chrono::milliseconds delay) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  return !cv.wait_for(lock, token, delay, [] { return false; }) && !token.stop_requested();
}

// The window the viewer chose, kept for this run and in the configuration file.
class Selection {
 public:
  Selection() {
    auto [config, err] = config::LoadConfig();
    if (err) log::Printf("could not retrieve the configuration: {}", err->Message());
    window_ = config.LastUsedWindow;
  }
  std::optional<desktop::WindowInfo> Get() const {
    std::lock_guard lock(mu_);
    return window_;
  }
  void Set(const desktop::WindowInfo& window) {
    {
      std::lock_guard lock(mu_);
      window_ = window;
    }
    if (auto st = config::UpdateConfig([&](config::Config& c) { c.LastUsedWindow = window; }); !st) {
      log::Printf("Failed to save the selected window: {}", st.error().Message());
    }
  }

 private:
  mutable std::mutex mu_;
  std::optional<desktop::WindowInfo> window_;
};

void RunOnce(const Options& options, const std::shared_ptr<Selection>& selection, std::stop_token token) {
  auto accessToken = AccessToken(options, token);
  if (!accessToken) {
    log::Print(accessToken.error().Message());
    return;
  }
  // Before any connection: the server may echo the token in any text we log.
  log::AddSecret(*accessToken);
  auto ended = std::make_shared<Event>();
  networking::MediaServices media = networking::SystemMediaServices(options.origin);
  media.GatherLoopback = options.gatherLoopback;
  auto orchestrator = networking::ConnectionOrchestrator::Create(desktop::SystemWindowCatalogue(), std::move(media));
  orchestrator->GetAccessToken = [t = *accessToken] { return t; };
  // Shared, not borrowed: the stack's threads may still ask for the window
  // after this run, and even main, have returned.
  orchestrator->GetSelectedWindow = [selection] { return selection->Get(); };
  orchestrator->SetSelectedWindow = [selection](const desktop::WindowInfo& w) { selection->Set(w); };
  orchestrator->GetVideoCaptureOptions = [] { return config::LoadConfig().first.VideoCaptureOptions; };
  orchestrator->OnStateChanged = [ended](networking::ConnectionStatus status) {
    log::Printf("Bridge status: {}", networking::String(status));
    if (status == networking::ConnectionStatus::Disconnected) ended->Set();
  };
  orchestrator->OnError = [](const std::string& code, const std::string& message) {
    log::Printf("Error {}: {}", code, message);
  };

  // Both waits end at once when we are asked to stop: a server that stalls the
  // handshake or never answers register-host must not hold up the shutdown.
  if (auto st = orchestrator->Connect(options.signalingUrl, {}, token); !st) {
    if (!st.error().Is(kCancelled)) {
      log::Printf("Could not connect to {}: {}", options.signalingUrl, st.error().Message());
    }
    return;
  }
  if (auto st = orchestrator->RequestRegisterHost(token); !st) {
    orchestrator->Close();
    return;
  }
  ended->Wait(token);
  orchestrator->Close();
}

int Main(int argc, char** argv) {
  // Before any thread starts: arenas are handed to threads as they first allocate.
  if (auto st = ConfigureAllocator(); !st) log::Printf("Could not configure the memory allocator: {}", st.error());
  auto options = ParseArgs(argc, argv);
  if (!options) {
    Usage();
    return 2;
  }
  Context ctx;
  std::jthread signalWaiter = devhost::CancelOnStopSignal(ctx);

  auto selection = std::make_shared<Selection>();
  log::Printf("Host for {} (signaling {})", options->origin, options->signalingUrl);
  while (!ctx.Cancelled()) {
    const auto started = std::chrono::steady_clock::now();
    RunOnce(*options, selection, ctx.Token());
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    if (elapsed < std::chrono::seconds(1) && !Pause(ctx.Token(), std::chrono::seconds(1) - elapsed)) break;
  }
  ocr::DestroyGlobalInstance();
  return 0;
}

}  // namespace
}  // namespace quorinth

int main(int argc, char** argv) {
  return quorinth::Main(argc, argv);
}
