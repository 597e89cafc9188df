// The web-view shell on Windows: the single-instance lock, then one top-level
// window whose client area is a web view (WebView2 through WebView) showing
// the embedded page from a virtual https origin.
//
// Threads: the window and the web view are touched only on the thread that
// runs RunShell (the UI thread). Other threads reach them through
// WinShell::Post, which queues a task, posts a message to the window and
// returns. Page calls each run on a thread of their own, hand-overs from later
// starts on the lock's worker thread, and the startup hook on another; all are
// joined before RunShell returns.

#include <windows.h>
// After windows.h, whose types it uses.
#include <shellapi.h>

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "build_settings.h"
#include "core/json.h"
#include "core/log.h"
#include "core/wide_text.h"
#include "platform/guarded.h"
#include "platform/page_bridge.h"
#include "platform/page_session.h"
#include "platform/page_shell.h"
#include "platform/shell.h"
#include "platform/single_instance.h"
#include "platform/windows/shell_win.h"

namespace quorinth::platform {
namespace {

constexpr const wchar_t* kWindowClass = L"QuorinthShellWindow";
// Runs the oldest queued task (WinShell::Post).
constexpr UINT kRunTask = WM_APP + 1;

const bridge::ViewKind& kView = bridge::kWebView2;

// Per-monitor DPI awareness (version 2, else the system-wide kind), so the
// window's size and every rectangle are in physical pixels. The manifest
// declares the same; this covers a program started without it. Looked up at
// run time: older systems lack the calls.
void BecomeDpiAware() {
  const HMODULE user32 = ::GetModuleHandleW(L"user32.dll");
  if (user32 == nullptr) return;
  using SetContext = BOOL(WINAPI*)(DPI_AWARENESS_CONTEXT);
  if (auto set = reinterpret_cast<SetContext>(
          reinterpret_cast<void*>(::GetProcAddress(user32, "SetProcessDpiAwarenessContext")))) {
    // Fails when the manifest or an earlier call already chose: that choice holds.
    if (set(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2)) return;
    if (::GetLastError() == ERROR_ACCESS_DENIED) return;
  }
  using SetAware = BOOL(WINAPI*)();
  if (auto set = reinterpret_cast<SetAware>(reinterpret_cast<void*>(::GetProcAddress(user32, "SetProcessDPIAware")))) {
    set();
  }
}

UINT WindowDpi(HWND window) {
  const HMODULE user32 = ::GetModuleHandleW(L"user32.dll");
  using GetDpi = UINT(WINAPI*)(HWND);
  if (auto get = reinterpret_cast<GetDpi>(reinterpret_cast<void*>(::GetProcAddress(user32, "GetDpiForWindow")))) {
    if (const UINT dpi = get(window); dpi != 0) return dpi;
  }
  const HDC screen = ::GetDC(nullptr);
  const int dpi = ::GetDeviceCaps(screen, LOGPIXELSX);
  ::ReleaseDC(nullptr, screen);
  return dpi > 0 ? static_cast<UINT>(dpi) : USER_DEFAULT_SCREEN_DPI;
}

class WinShell final : public PageShell<WinShell> {
 public:
  using PageShell::PageShell;

  void OpenURL(std::string_view url) override {
    const std::string text(url);
    if (OpenedByOpener(text)) return;
    // The shell would run a program or open a file for other addresses.
    if (!bridge::IsWebLink(text)) {
      log::Printf("Warning: not opening {} in the browser: not a web address", text);
      return;
    }
    const auto result = reinterpret_cast<INT_PTR>(
        ::ShellExecuteW(nullptr, L"open", Widen(text).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    if (result <= 32) {
      log::Printf("Warning: could not open {} in the browser: {}", text,
                  WindowsError(static_cast<unsigned long>(result), "the shell refused"));
    }
  }

  void ShowWindow() override {
    Post([](WinShell& shell) {
      if (shell.window_ == nullptr) return;
      ::ShowWindow(shell.window_, ::IsIconic(shell.window_) ? SW_RESTORE : SW_SHOW);
      ::SetForegroundWindow(shell.window_);
    });
  }

  // Runs `task` on the UI thread, unless the shell has stopped taking tasks.
  // Any thread; tasks run in the order they were posted. Before the window
  // exists they wait for it.
  void Post(std::function<void(WinShell&)> task) {
    std::lock_guard lock(postMu_);
    if (!posting_) return;
    tasks_.push_back(std::move(task));
    // A message per task; one posted to a window that is gone is dropped,
    // and its task with the queue (StopPosting).
    if (target_ != nullptr) ::PostMessageW(target_, kRunTask, 0, 0);
  }

  // UI thread (kRunTask).
  void RunOldestTask() {
    std::function<void(WinShell&)> task;
    {
      std::lock_guard lock(postMu_);
      if (tasks_.empty()) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    Guarded("a task on the UI thread", [&] { task(*this); });
  }

  // UI thread: the window exists; tasks posted before now go to it too.
  void AttachWindow(HWND window) {
    window_ = window;
    std::lock_guard lock(postMu_);
    target_ = window;
    for (std::size_t i = 0; i < tasks_.size(); ++i) ::PostMessageW(target_, kRunTask, 0, 0);
  }

  // UI thread: the view shows the page (nullptr: no longer).
  void AttachView(WebView* view) { view_ = view; }

  // UI thread: the window is going. Done is cancelled and later scripts and
  // window requests are dropped. Harmless when repeated.
  void Detach() {
    Finish();
    window_ = nullptr;
    view_ = nullptr;
  }

  // UI thread: drops the tasks still queued; nothing is queued afterwards.
  void StopPosting() {
    std::deque<std::function<void(WinShell&)>> tasks;
    std::lock_guard lock(postMu_);
    posting_ = false;
    target_ = nullptr;
    tasks.swap(tasks_);
  }

  // UI thread.
  void Evaluate(const std::string& script) {
    if (view_ != nullptr) view_->ExecuteScript(script);
  }

 private:
  std::mutex postMu_;
  bool posting_ = true;
  HWND target_ = nullptr;
  std::deque<std::function<void(WinShell&)>> tasks_;

  // UI thread only.
  HWND window_ = nullptr;
  WebView* view_ = nullptr;
};

// The application while RunShell runs: UI thread only.
class ShellApp {
 public:
  ShellApp(ShellOptions options, ShellParts parts)
      : options_(std::move(options)),
        parts_(std::move(parts)),
        shell_(std::make_shared<WinShell>(std::move(options_.urlOpener), options_.buildType.empty()
                                                                             ? std::string(settings::kBuildType)
                                                                             : options_.buildType)),
        calls_(options_.methods) {
    for (const Asset& asset : options_.assets) assets_[asset.path] = &asset;
  }

  ShellApp(const ShellApp&) = delete;
  ShellApp& operator=(const ShellApp&) = delete;

  ~ShellApp() { Shutdown(); }

  Status Run(int argc, char** argv) {
    // A later start is the program the user just started, so it may bring a
    // window to the front: it lends that right to the running instance,
    // which shows its window when it gets the hand-over.
    ::AllowSetForegroundWindow(ASFW_ANY);
    // Hand-overs may come before the window exists; the handler then finds
    // no shell context yet, as on any start.
    auto lock = AcquireInstanceLock(
        options_.instanceId, ThisStart(argc, argv),
        [shell = shell_, handle = options_.onSecondInstanceLaunch](const SecondInstanceData& start) {
          if (!handle || shell->Done().stop_requested()) return;
          handle(start);
        });
    if (!lock) return Fail(Wrap(std::move(lock.error()), "could not apply the single-instance lock"));
    // Another instance runs and has this start's arguments.
    if (*lock == nullptr) return {};
    lock_ = std::move(*lock);

    BecomeDpiAware();
    auto factory = parts_.webViews();
    if (!factory) return Fail(std::move(factory.error()));
    factory_ = std::move(*factory);
    if (!factory_->RuntimeVersion()) {
      std::error_code error;
      const std::filesystem::path temp = std::filesystem::temp_directory_path(error);
      if (auto offered = OfferRuntime(parts_.runtimeSetup, temp); !offered) return Fail(std::move(offered.error()));
      if (!factory_->RuntimeVersion()) return Fail("the Microsoft Edge WebView2 Runtime is still not installed");
    }

    // The web view wants a single-threaded apartment on its thread.
    const HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (FAILED(com)) return Fail(WindowsError(static_cast<unsigned long>(com), "could not start COM on this thread"));
    comStarted_ = true;

    if (auto created = CreateMainWindow(); !created) return created;
    MSG message{};
    // Until the window is gone; no WM_QUIT is needed (or left behind).
    while (window_ != nullptr) {
      const BOOL got = ::GetMessageW(&message, nullptr, 0, 0);
      if (got == 0 || got == -1) break;
      ::TranslateMessage(&message);
      ::DispatchMessageW(&message);
    }
    Shutdown();
    if (failure_) return Fail(std::move(*failure_));
    return {};
  }

 private:
  Status CreateMainWindow() {
    const auto& bg = options_.background;
    background_ = ::CreateSolidBrush(RGB(bg.r, bg.g, bg.b));
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = &ShellApp::WindowProc;
    windowClass.hInstance = ::GetModuleHandleW(nullptr);
    windowClass.hCursor = ::LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
    windowClass.hIcon = ::LoadIconW(windowClass.hInstance, MAKEINTRESOURCEW(1));
    windowClass.lpszClassName = kWindowClass;
    if (::RegisterClassExW(&windowClass) == 0) {
      return Fail(WindowsError(::GetLastError(), "could not register the window class"));
    }
    classRegistered_ = true;

    // Made hidden, sized for the DPI of the monitor it lands on, centred on
    // that monitor's work area, then shown.
    const HWND window =
        ::CreateWindowExW(0, kWindowClass, Widen(options_.title).c_str(), WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                          CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, windowClass.hInstance, this);
    if (window == nullptr) return Fail(WindowsError(::GetLastError(), "could not create the window"));
    window_ = window;
    Place();
    shell_->AttachWindow(window_);

    WebViewSettings settings;
    settings.parent = window_;
    settings.background = {bg.r, bg.g, bg.b, bg.a};
    settings.origin = std::string(kView.origin);
    settings.devTools = shell_->BuildType() != "production";
    settings.dataDirectory = ViewDataDirectory();
    // A view that arrives after this run ended is dropped unseen.
    factory_->Create(std::move(settings), ViewEvents(),
                     [this, alive = std::weak_ptr<const bool>(alive_)](Result<std::unique_ptr<WebView>> view) {
                       if (alive.expired()) return;
                       OnViewCreated(std::move(view));
                     });
    // The view failed at once: the window is already gone again.
    if (window_ == nullptr) return {};

    ::ShowWindow(window_, SW_SHOWNORMAL);
    ::UpdateWindow(window_);

    started_ = true;
    if (options_.onStartup) {
      startup_ =
          std::jthread([shell = shell_, startup = options_.onStartup] { Guarded("startup", [&] { startup(shell); }); });
    }
    return {};
  }

  // The window's client area is options' size at 96 DPI, scaled.
  void Place() {
    const UINT dpi = WindowDpi(window_);
    RECT frame{0, 0, MulDiv(options_.width, static_cast<int>(dpi), USER_DEFAULT_SCREEN_DPI),
               MulDiv(options_.height, static_cast<int>(dpi), USER_DEFAULT_SCREEN_DPI)};
    ::AdjustWindowRectEx(&frame, WS_OVERLAPPEDWINDOW, FALSE, 0);
    const int width = frame.right - frame.left;
    const int height = frame.bottom - frame.top;
    MONITORINFO monitor{};
    monitor.cbSize = sizeof monitor;
    ::GetMonitorInfoW(::MonitorFromWindow(window_, MONITOR_DEFAULTTOPRIMARY), &monitor);
    const RECT& work = monitor.rcWork;
    const int x = work.left + ((work.right - work.left) - width) / 2;
    const int y = work.top + ((work.bottom - work.top) - height) / 2;
    ::SetWindowPos(window_, nullptr, x, y, width, height, SWP_NOZORDER | SWP_NOACTIVATE);
  }

  // The page's own storage: kept under dataDirectory, or in a folder of this
  // run's own that goes when it ends.
  std::filesystem::path ViewDataDirectory() {
    if (!options_.dataDirectory.empty()) return options_.dataDirectory / "webview";
    std::error_code error;
    transientData_ =
        std::filesystem::temp_directory_path(error) / ("quorinth-webview-" + std::to_string(::GetCurrentProcessId()));
    return transientData_;
  }

  WebViewEvents ViewEvents() {
    WebViewEvents events;
    events.onMessage = [this](const std::string& json, const std::string& source) { OnMessage(json, source); };
    events.onNavigationStarting = [this](const std::string& uri) {
      // Only our own pages are shown; web links go to the browser.
      if (bridge::IsOwnPage(kView, uri)) return true;
      SendAway(uri);
      return false;
    };
    // window.open and links with a target: no second view, ever.
    events.onNewWindow = [this](const std::string& uri) { SendAway(uri); };
    events.onResourceRequest = [this](const std::string& uri) { return Serve(uri); };
    events.onDocumentCommitted = [this] { shell_->PageCommitted(); };
    // Tells when the page has drawn its first frames: the window then shows
    // the panel, not just its background.
    events.onLoaded = [this] { shell_->Evaluate(bridge::ShownScript(kView)); };
    events.onPageProcessGone = [this] {
      log::Print("Warning: the page's process ended; loading the page again");
      if (view_) view_->Navigate(bridge::StartPage(kView));
    };
    return events;
  }

  void OnViewCreated(Result<std::unique_ptr<WebView>> view) {
    if (!view) {
      // No page can be shown: the run ends with the reason.
      failure_ = Wrap(std::move(view.error()), "could not show the page");
      if (window_ != nullptr) ::DestroyWindow(window_);
      return;
    }
    // The window closed before the view was ready.
    if (window_ == nullptr) return;
    view_ = std::move(*view);
    RECT client{};
    ::GetClientRect(window_, &client);
    view_->SetBounds(client);
    view_->AddScriptAtDocumentStart(bridge::PageScript(kView));
    shell_->AttachView(view_.get());
    view_->Navigate(bridge::StartPage(kView));
  }

  WebResource Serve(const std::string& uri) {
    const std::string path = bridge::AssetPath(kView, uri);
    const auto found = assets_.find(path);
    if (found == assets_.end()) {
      log::Printf("Warning: the page asked for a file that is not embedded: {}", path);
      return {404, "text/plain", "not found"};
    }
    return {200, found->second->mimeType, found->second->data};
  }

  void OnMessage(const std::string& json, const std::string& source) {
    // Only our own page may call the bound methods.
    if (!bridge::IsOwnPage(kView, source)) {
      log::Printf("Warning: ignored a message from {}", source);
      return;
    }
    auto envelope = bridge::ParseEnvelope(json);
    if (!envelope) {
      log::Printf("Warning: ignored a message from the page: {}", envelope.error());
      return;
    }
    if (envelope->handler == bridge::kCallHandler) {
      auto call = bridge::ParsePageCall(envelope->body);
      if (!call) {
        log::Printf("Warning: ignored a message from the page: {}", call.error());
        return;
      }
      StartCall(std::move(*call));
    } else if (envelope->handler == bridge::kReadyHandler) {
      shell_->PageLoaded();
    } else if (envelope->handler == bridge::kShownHandler) {
      log::Print("Control panel shown");
    } else {
      log::Printf("Warning: ignored a message from the page for {}", envelope->handler);
    }
  }

  void StartCall(bridge::PageCall call) { WinShell::StartCall(shell_, calls_, std::move(call)); }

  // Our own origin is not on the web: no browser could show it.
  void SendAway(const std::string& uri) {
    if (bridge::IsWebLink(uri) && !bridge::IsOwnPage(kView, uri)) {
      shell_->OpenURL(uri);
      return;
    }
    log::Printf("Warning: the page tried to open {}; refused", uri);
  }

  static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCCREATE) {
      const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
      ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* app = reinterpret_cast<ShellApp*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
    if (app == nullptr) return ::DefWindowProcW(window, message, wParam, lParam);
    switch (message) {
      case kRunTask:
        app->shell_->RunOldestTask();
        return 0;
      case WM_SIZE:
        if (app->view_) {
          RECT client{};
          ::GetClientRect(window, &client);
          app->view_->SetBounds(client);
        }
        return 0;
      case WM_DPICHANGED: {
        // Moved to a monitor of another scale: take the size Windows suggests.
        const auto* suggested = reinterpret_cast<const RECT*>(lParam);
        ::SetWindowPos(window, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                       suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
        return 0;
      }
      case WM_ERASEBKGND: {
        RECT client{};
        ::GetClientRect(window, &client);
        ::FillRect(reinterpret_cast<HDC>(wParam), &client, app->background_);
        return 1;
      }
      case WM_DESTROY:
        app->OnDestroy();
        return 0;
      default:
        return ::DefWindowProcW(window, message, wParam, lParam);
    }
  }

  // The window is going: the view goes with it, before its parent.
  void OnDestroy() {
    shell_->Detach();
    view_.reset();
    ::SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
    window_ = nullptr;
  }

  void Shutdown() {
    if (window_ != nullptr) ::DestroyWindow(window_);
    shell_->Detach();
    if (started_ && options_.onShutdown) Guarded("shutdown", [&] { options_.onShutdown(shell_); });
    started_ = false;
    // Each of these sees Done cancelled; joining them waits for their return.
    if (startup_.joinable()) startup_.join();
    lock_.reset();
    calls_.JoinAll();
    // Answers that arrived after the window went are dropped here.
    shell_->StopPosting();
    factory_.reset();
    if (classRegistered_) ::UnregisterClassW(kWindowClass, ::GetModuleHandleW(nullptr));
    classRegistered_ = false;
    if (background_ != nullptr) ::DeleteObject(background_);
    background_ = nullptr;
    if (comStarted_) ::CoUninitialize();
    comStarted_ = false;
    if (!transientData_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(transientData_, ignored);
      transientData_.clear();
    }
  }

  ShellOptions options_;
  ShellParts parts_;
  std::shared_ptr<WinShell> shell_;
  std::unordered_map<std::string, const Asset*> assets_;

  std::unique_ptr<InstanceLock> lock_;
  std::unique_ptr<WebViewFactory> factory_;
  HWND window_ = nullptr;
  HBRUSH background_ = nullptr;
  std::unique_ptr<WebView> view_;
  std::optional<Error> failure_;
  std::filesystem::path transientData_;
  bool classRegistered_ = false;
  bool comStarted_ = false;
  bool started_ = false;
  const std::shared_ptr<const bool> alive_ = std::make_shared<const bool>(true);

  std::jthread startup_;
  PageCalls calls_;
};

}  // namespace

Status RunShellWith(ShellOptions options, int argc, char** argv, ShellParts parts) {
  ShellApp app(std::move(options), std::move(parts));
  return app.Run(argc, argv);
}

Status RunShell(ShellOptions options, int argc, char** argv) {
  ShellParts parts;
  parts.webViews = &SystemWebViewFactory;
  parts.runtimeSetup = SystemRuntimeSetup(options.title);
  return RunShellWith(std::move(options), argc, argv, std::move(parts));
}

}  // namespace quorinth::platform
