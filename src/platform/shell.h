#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace quorinth::platform {

// What a running shell offers to the code behind the page. Every operation may
// be called from any thread; those that touch the window hop to the UI thread
// themselves and return without waiting for it.
class Shell {
 public:
  virtual ~Shell() = default;
  // Sends the named event with one JSON value (its text) to the page.
  virtual void EmitEvent(std::string_view name, std::string_view jsonArgument) = 0;
  // Opens the URL in the user's default browser (the desktop's handler for its
  // scheme). A failure is logged, not returned: the caller has no one to tell.
  virtual void OpenURL(std::string_view url) = 0;
  // Restores the window from its minimised state and brings it to the front.
  virtual void ShowWindow() = 0;
  // "production" or "dev", fixed when the program was built.
  virtual std::string BuildType() const = 0;
  // Cancelled when the application quits: long calls made for the page end then.
  virtual std::stop_token Done() const = 0;
};

// One file of the embedded page, served at "<scheme>://app/<path>".
struct Asset {
  std::string path;  // "index.html", "assets/index.js"
  std::string mimeType;
  std::string_view data;
};

// A method of the bound object: JSON array of arguments in, JSON value out
// (empty text stands for null). An error fails the page's promise with the
// error's text. The page calls `window.quorinth.call(name, args)`.
struct BoundMethod {
  std::string name;
  std::function<Result<std::string>(std::string_view jsonArguments)> call;
};

struct SecondInstanceData {
  std::vector<std::string> args;  // without the program path
  std::string workingDirectory;
};

struct ShellOptions {
  std::string title;
  int width = 0;
  int height = 0;
  struct {
    std::uint8_t r = 0, g = 0, b = 0, a = 255;
  } background;
  std::vector<Asset> assets;  // "index.html" is the start page
  std::vector<BoundMethod> methods;
  // Called once, on a thread of its own, after the window exists.
  std::function<void(std::shared_ptr<Shell>)> onStartup;
  // Called on the UI thread when the application closes.
  std::function<void(std::shared_ptr<Shell>)> onShutdown;
  // The single-instance lock: a fixed GUID in its 36-character form.
  std::string instanceId;
  // Hand-overs from later starts, one at a time in arrival order, on a thread of
  // their own.
  std::function<void(const SecondInstanceData&)> onSecondInstanceLaunch;
  // "production" or "dev"; empty: this build's own type.
  std::string buildType;
  // Where the page's own storage (its local storage) is kept between runs;
  // empty: nothing is kept.
  std::filesystem::path dataDirectory;
  // Replaces the desktop's handler behind OpenURL (tests set it, so that no
  // browser starts). Empty: the desktop's default handler for the scheme.
  std::function<void(const std::string& url)> urlOpener;
};

// Runs the application: applies the single-instance lock (a later process
// hands its arguments and working directory to the running one and returns
// no error at once), shows the window centred, starts onStartup and returns
// when the window is closed. `argv` is the process's command line, program
// path included. Call it on the process's main thread: the window runs there.
// The page gets `window.quorinth.on(event, handler)` for EmitEvent.
Status RunShell(ShellOptions options, int argc, char** argv);

}  // namespace quorinth::platform
