#pragma once

// The web view as the Windows shell uses it: only what the shell needs, so
// that the shell can be run in tests with a web view of their own, and so that
// the one backend over the system's web view (WebView2) stays a thin adapter.
// Everything here lives on the UI thread: calls, callbacks and creation.

#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace quorinth::platform {

// The answer to a request for one of our own pages' files.
struct WebResource {
  int status = 200;  // 200, or 404 for a file that is not there
  std::string mimeType;
  std::string_view data;  // lives as long as the shell runs
};

// What the web view reports. Each is set before creation and called on the
// UI thread, never after the view is destroyed.
struct WebViewEvents {
  // A message the page posted: the JSON text of the posted value, and the
  // address of the document that posted it.
  std::function<void(const std::string& json, const std::string& sourceUri)> onMessage;
  // A navigation of the view is about to start: true lets it go on.
  std::function<bool(const std::string& uri)> onNavigationStarting;
  // The page asked for a new window (window.open, a link with a target). The
  // web view never opens one; the shell decides what becomes of the address.
  std::function<void(const std::string& uri)> onNewWindow;
  // A request for an address under the origin the view was created for.
  std::function<WebResource(const std::string& uri)> onResourceRequest;
  // A new document has replaced the shown one.
  std::function<void()> onDocumentCommitted;
  // The shown document finished loading.
  std::function<void()> onLoaded;
  // The process that ran the page ended; the view shows nothing until it
  // navigates again.
  std::function<void()> onPageProcessGone;
};

struct WebViewSettings {
  HWND parent = nullptr;  // the view fills a rectangle of this window
  struct {
    std::uint8_t r = 0, g = 0, b = 0, a = 255;
  } background;                         // painted until the page has drawn
  std::string origin;                   // requests under it go to onResourceRequest
  std::filesystem::path dataDirectory;  // the view's own profile folder
  bool devTools = false;                // developer tools and the default context menu
};

class WebView {
 public:
  virtual ~WebView() = default;
  // The view's place in its parent's client area.
  virtual void SetBounds(const RECT& bounds) = 0;
  // Runs `script` at the creation of every later document, before its own
  // scripts.
  virtual void AddScriptAtDocumentStart(const std::string& script) = 0;
  virtual void Navigate(const std::string& uri) = 0;
  // Runs `script` in the shown document; its value is not wanted.
  virtual void ExecuteScript(const std::string& script) = 0;
};

using WebViewCreated = std::function<void(Result<std::unique_ptr<WebView>> view)>;

// Makes web views of one kind.
class WebViewFactory {
 public:
  virtual ~WebViewFactory() = default;
  // The installed runtime's version; none when the runtime is missing.
  virtual std::optional<std::string> RuntimeVersion() = 0;
  // Starts creating a view; `done` is called once, on the UI thread: later,
  // from its message loop, or at once when creation fails early.
  virtual void Create(WebViewSettings settings, WebViewEvents events, WebViewCreated done) = 0;
};

// The factory of the system's web view (WebView2); an error when this build
// cannot make one.
Result<std::unique_ptr<WebViewFactory>> SystemWebViewFactory();

}  // namespace quorinth::platform
