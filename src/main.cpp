// quorinth-host: the desktop program. A window whose whole interface is the
// embedded control panel; sign-in through the browser; the viewer's stream
// under it.

#include <cstdio>

#include "app/app.h"
#include "authenticator/authenticator.h"
#include "build_settings.h"
#include "core/allocator.h"
#include "core/log.h"
#include "frontend/assets.h"
#include "ocr/ocr.h"
#include "platform/known_folders.h"
#include "platform/shell.h"

namespace quorinth {
namespace {

int Main(int argc, char** argv) {
  // Before any thread starts: arenas are handed to threads as they first allocate.
  if (auto st = ConfigureAllocator(); !st) log::Printf("Could not configure the memory allocator: {}", st.error());
  // A later start performs discovery as well before it hands its arguments over.
  auto auth = authenticator::Authenticator::New();
  if (!auth) {
    log::Printf("Failed to initialize the authenticator: {}", auth.error().Message());
    return 1;
  }
  auto app = app::App::New(app::DefaultAppOptions(*auth));

  platform::ShellOptions options;
  options.title = "Quorinth Host";
  options.width = 480;
  options.height = 640;
  options.background = {27, 38, 54, 255};
  for (const auto& file : frontend::EmbeddedFiles()) {
    options.assets.push_back({std::string(file.path), std::string(file.mimeType), file.data});
  }
  options.methods = app->BoundMethods();
  options.onStartup = [app](std::shared_ptr<platform::Shell> ctx) { app->startup(std::move(ctx)); };
  options.onShutdown = [app](const std::shared_ptr<platform::Shell>& ctx) { app->shutdown(ctx); };
#ifdef QUORINTH_FORCE_PRODUCTION
  options.buildType = "production";
#else
  options.buildType = settings::kBuildType;
#endif
  options.dataDirectory = platform::DataHome() / "quorinth-host" / "webview";
  options.instanceId = settings::kInstanceId;
  options.onSecondInstanceLaunch = [app](const platform::SecondInstanceData& data) {
    app->onSecondInstanceLaunch(data);
  };

  if (auto st = platform::RunShell(std::move(options), argc, argv); !st) {
    std::fprintf(stderr, "Error: %s\n", st.error().Message().c_str());
  }
  ocr::DestroyGlobalInstance();
  return 0;
}

}  // namespace
}  // namespace quorinth

int main(int argc, char** argv) {
  return quorinth::Main(argc, argv);
}
