// The web-view shell on Linux: a GtkApplication (its D-Bus name is the
// single-instance lock) with one window holding a WebKitGTK view of the
// embedded page.
//
// Threads: GTK and WebKit are touched only on the thread that runs RunShell
// (the UI thread). Other threads reach the window through LinuxShell::Post,
// which queues a task on the GTK main loop and returns. Page calls each run on
// a thread of their own, hand-overs from later starts on one worker thread,
// and the startup hook on another; all are joined before RunShell returns.

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "build_settings.h"
#include "core/json.h"
#include "core/log.h"
#include "platform/guarded.h"
#include "platform/linux/asset_scheme.h"
#include "platform/page_bridge.h"
#include "platform/page_session.h"
#include "platform/page_shell.h"
#include "platform/serial_worker.h"
#include "platform/shell.h"

namespace quorinth::platform {
namespace {

// The D-Bus name of the single-instance lock. A GUID's '-' is not allowed in
// a bus name, and an element may not start with a digit.
std::string ApplicationId(std::string_view instanceId) {
  std::string id = "app.quorinth.Host.i";
  for (char c : instanceId) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    id += allowed ? c : '_';
  }
  return id;
}

class LinuxShell final : public PageShell<LinuxShell> {
 public:
  using PageShell::PageShell;

  void OpenURL(std::string_view url) override {
    const std::string text(url);
    if (OpenedByOpener(text)) return;
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(text.c_str(), nullptr, &error)) {
      log::Printf("Warning: could not open {} in the browser: {}", text,
                  error != nullptr ? error->message : "no handler for its scheme");
      g_clear_error(&error);
    }
  }

  void ShowWindow() override {
    Post([](LinuxShell& shell) {
      if (shell.window_ == nullptr) return;
      gtk_window_deiconify(shell.window_);
      gtk_window_present(shell.window_);
    });
  }

  // Runs `task` on the UI thread, unless the shell has stopped taking tasks.
  // Any thread; tasks run in the order they were posted.
  void Post(std::function<void(LinuxShell&)> task) {
    std::lock_guard lock(postMu_);
    if (!posting_) return;
    tasks_.push_back(std::move(task));
    // Each idle source runs the oldest task. It carries only this shell, which
    // outlives it: StopPosting removes every source not yet run.
    sources_.insert(g_idle_add_full(G_PRIORITY_DEFAULT, &RunOldestTask, this, nullptr));
  }

  // UI thread: the window exists and shows the page.
  void Attach(GtkWindow* window, WebKitWebView* view) {
    window_ = window;
    view_ = view;
  }

  // UI thread: the window is gone. Done is cancelled and later scripts and
  // window requests are dropped. Harmless when repeated.
  void Detach() {
    Finish();
    window_ = nullptr;
    view_ = nullptr;
  }

  // UI thread: drops the tasks still queued; nothing is queued afterwards.
  void StopPosting() {
    std::unordered_set<guint> sources;
    std::deque<std::function<void(LinuxShell&)>> tasks;
    {
      std::lock_guard lock(postMu_);
      posting_ = false;
      sources.swap(sources_);
      tasks.swap(tasks_);
    }
    for (guint source : sources) g_source_remove(source);
  }

  // UI thread.
  void Evaluate(const std::string& script) {
    if (view_ == nullptr) return;
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }

 private:
  static gboolean RunOldestTask(gpointer data) {
    auto* shell = static_cast<LinuxShell*>(data);
    std::function<void(LinuxShell&)> task;
    {
      // The task's data reaches this thread through our lock, not only
      // through GLib's (which race checkers cannot see).
      std::lock_guard lock(shell->postMu_);
      shell->sources_.erase(g_source_get_id(g_main_current_source()));
      if (shell->tasks_.empty()) return G_SOURCE_REMOVE;
      task = std::move(shell->tasks_.front());
      shell->tasks_.pop_front();
    }
    Guarded("a task on the UI thread", [&] { task(*shell); });
    return G_SOURCE_REMOVE;
  }

  std::mutex postMu_;
  bool posting_ = true;
  std::deque<std::function<void(LinuxShell&)>> tasks_;
  std::unordered_set<guint> sources_;  // one per task, not yet run

  // UI thread only.
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
};

// The application while RunShell runs: UI thread only.
class ShellApp {
 public:
  explicit ShellApp(ShellOptions options)
      : options_(std::move(options)),
        shell_(std::make_shared<LinuxShell>(std::move(options_.urlOpener), options_.buildType.empty()
                                                                               ? std::string(settings::kBuildType)
                                                                               : options_.buildType)),
        calls_(options_.methods) {}

  ShellApp(const ShellApp&) = delete;
  ShellApp& operator=(const ShellApp&) = delete;

  ~ShellApp() { Shutdown(); }

  Status Run(int argc, char** argv) {
    if (!gtk_init_check(nullptr, nullptr)) {
      const char* display = g_getenv("DISPLAY");
      return Fail(Errorf("could not initialise GTK: cannot open the display{}",
                         display != nullptr ? fmt::format(" \"{}\"", display) : std::string(" (DISPLAY is not set)")));
    }
    const std::string id = ApplicationId(options_.instanceId);
    if (!g_application_id_is_valid(id.c_str())) {
      return Fail(Errorf("the single-instance id \"{}\" does not make a valid application id", options_.instanceId));
    }
    app_ = gtk_application_new(id.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
    g_signal_connect(app_, "command-line", G_CALLBACK(&ShellApp::OnCommandLine), this);
    g_signal_connect(app_, "activate", G_CALLBACK(&ShellApp::OnActivate), this);
    // SIGTERM and Ctrl-C close the window, as the user would: the same way out.
    for (const int signal : {SIGTERM, SIGINT})
      signalSources_.push_back(g_unix_signal_add(signal, &ShellApp::OnQuitSignal, this));
    const int status = g_application_run(G_APPLICATION(app_), argc, argv);
    Shutdown();
    if (status != 0) return Fail(Errorf("the application ended with status {}", status));
    return {};
  }

 private:
  static gint OnCommandLine(GApplication* application, GApplicationCommandLine* commandLine, gpointer self) {
    auto* app = static_cast<ShellApp*>(self);
    if (!g_application_command_line_get_is_remote(commandLine)) {
      // Our own start. Its arguments are not read: they reach the program
      // only through a hand-over.
      if (g_application_get_dbus_connection(application) == nullptr) {
        log::Print("Warning: no D-Bus session bus: running without the single-instance lock");
      }
      app->CreateWindow();
      return 0;
    }
    app->HandOver(commandLine);
    // The later process ends as soon as this returns: it waits for nothing.
    return 0;
  }

  static gboolean OnQuitSignal(gpointer self) {
    auto* app = static_cast<ShellApp*>(self);
    if (app->window_ != nullptr) {
      gtk_window_close(GTK_WINDOW(app->window_));
    } else if (app->app_ != nullptr) {
      g_application_quit(G_APPLICATION(app->app_));
    }
    return G_SOURCE_CONTINUE;
  }

  static void OnActivate(GApplication*, gpointer self) {
    auto* app = static_cast<ShellApp*>(self);
    if (app->window_ == nullptr) {
      app->CreateWindow();
      return;
    }
    gtk_window_present(GTK_WINDOW(app->window_));
  }

  void HandOver(GApplicationCommandLine* commandLine) {
    SecondInstanceData data;
    int argc = 0;
    gchar** argv = g_application_command_line_get_arguments(commandLine, &argc);
    for (int i = 1; i < argc; ++i) data.args.emplace_back(argv[i]);
    g_strfreev(argv);
    if (const gchar* cwd = g_application_command_line_get_cwd(commandLine)) data.workingDirectory = cwd;
    if (handovers_ == nullptr || shell_->Done().stop_requested()) return;
    handovers_->Push(std::move(data));
  }

  void CreateWindow() {
    if (window_ != nullptr || started_) return;
    started_ = true;
    const bool production = shell_->BuildType() == "production";

    if (options_.dataDirectory.empty()) {
      context_ = webkit_web_context_new_ephemeral();
    } else {
      // The page keeps its local storage (a chosen theme) between runs.
      const std::string data = (options_.dataDirectory / "data").string();
      const std::string cache = (options_.dataDirectory / "cache").string();
      WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
          "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
      context_ = webkit_web_context_new_with_website_data_manager(manager);
      g_object_unref(manager);
    }
    ServeAssets(context_, options_.assets);

    content_ = webkit_user_content_manager_new();
    g_signal_connect(content_, fmt::format("script-message-received::{}", bridge::kCallHandler).c_str(),
                     G_CALLBACK(&ShellApp::OnScriptMessage), this);
    webkit_user_content_manager_register_script_message_handler(content_, bridge::kCallHandler);
    g_signal_connect(content_, fmt::format("script-message-received::{}", bridge::kShownHandler).c_str(),
                     G_CALLBACK(&ShellApp::OnPageShown), this);
    webkit_user_content_manager_register_script_message_handler(content_, bridge::kShownHandler);
    g_signal_connect(content_, fmt::format("script-message-received::{}", bridge::kReadyHandler).c_str(),
                     G_CALLBACK(&ShellApp::OnPageReady), this);
    webkit_user_content_manager_register_script_message_handler(content_, bridge::kReadyHandler);
    const std::string ownPages = fmt::format("{}/*", bridge::kWebKit.origin);
    const gchar* const allowList[] = {ownPages.c_str(), nullptr};
    const std::string pageScript = bridge::PageScript(bridge::kWebKit);
    WebKitUserScript* script = webkit_user_script_new(pageScript.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allowList, nullptr);
    webkit_user_content_manager_add_script(content_, script);
    webkit_user_script_unref(script);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, production ? FALSE : TRUE);
    // window.open after an awaited call has no user gesture left; it only
    // ever reaches the browser (OnCreate), so let it through.
    webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager",
                                         content_, "settings", settings, nullptr));
    g_object_unref(settings);

    const auto& bg = options_.background;
    // The view paints this before the page has loaded: no white flash.
    const GdkRGBA background{bg.r / 255.0, bg.g / 255.0, bg.b / 255.0, bg.a / 255.0};
    webkit_web_view_set_background_color(view_, &background);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(&ShellApp::OnDecidePolicy), this);
    g_signal_connect(view_, "create", G_CALLBACK(&ShellApp::OnCreate), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(&ShellApp::OnLoadChanged), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&ShellApp::OnWebProcessTerminated), this);
    if (production) g_signal_connect(view_, "context-menu", G_CALLBACK(&ShellApp::OnContextMenu), this);

    window_ = gtk_application_window_new(app_);
    gtk_window_set_title(GTK_WINDOW(window_), options_.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window_), options_.width, options_.height);
    gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
    GtkCssProvider* css = gtk_css_provider_new();
    const std::string rule =
        fmt::format("window {{ background-color: rgba({}, {}, {}, {:.3f}); }}", bg.r, bg.g, bg.b, bg.a / 255.0);
    gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(window_), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    g_signal_connect(window_, "destroy", G_CALLBACK(&ShellApp::OnWindowDestroy), this);
    shell_->Attach(GTK_WINDOW(window_), view_);

    webkit_web_view_load_uri(view_, bridge::StartPage(bridge::kWebKit).c_str());
    gtk_widget_show_all(window_);

    if (options_.onSecondInstanceLaunch) {
      handovers_ = std::make_unique<SerialWorker<SecondInstanceData>>(
          [handle = options_.onSecondInstanceLaunch](SecondInstanceData& data) {
            Guarded("the second-instance handler", [&] { handle(data); });
          });
    }
    if (options_.onStartup) {
      startup_ =
          std::jthread([shell = shell_, startup = options_.onStartup] { Guarded("startup", [&] { startup(shell); }); });
    }
  }

  static void OnWindowDestroy(GtkWidget*, gpointer self) {
    auto* app = static_cast<ShellApp*>(self);
    app->shell_->Detach();
    app->window_ = nullptr;
    app->view_ = nullptr;
  }

  // Only our own pages are shown. Web links go to the browser; anything else
  // is refused.
  static gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer self) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri != nullptr &&
        bridge::IsOwnPage(bridge::kWebKit, uri)) {
      return FALSE;  // WebKit's default: go ahead
    }
    webkit_policy_decision_ignore(decision);
    static_cast<ShellApp*>(self)->SendAway(uri != nullptr ? uri : "");
    return TRUE;
  }

  // window.open: no second view, ever.
  static GtkWidget* OnCreate(WebKitWebView*, WebKitNavigationAction* action, gpointer self) {
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    static_cast<ShellApp*>(self)->SendAway(uri != nullptr ? uri : "");
    return nullptr;
  }

  void SendAway(const std::string& uri) {
    if (bridge::IsWebLink(uri)) {
      shell_->OpenURL(uri);
      return;
    }
    log::Printf("Warning: the page tried to open {}; refused", uri);
  }

  static gboolean OnContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
    return TRUE;  // no menu at all
  }

  static void OnLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
    if (event == WEBKIT_LOAD_COMMITTED) static_cast<ShellApp*>(self)->shell_->PageCommitted();
    // Tells when the page has drawn its first frames: the window then shows
    // the panel, not just its background.
    if (event == WEBKIT_LOAD_FINISHED) {
      const std::string shown = bridge::ShownScript(bridge::kWebKit);
      webkit_web_view_evaluate_javascript(view, shown.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    }
  }

  // The page's scripts have run (bridge::kReadyHandler).
  static void OnPageReady(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer self) {
    auto* app = static_cast<ShellApp*>(self);
    if (app->view_ == nullptr) return;
    const char* shown = webkit_web_view_get_uri(app->view_);
    if (shown != nullptr && bridge::IsOwnPage(bridge::kWebKit, shown)) app->shell_->PageLoaded();
  }

  static void OnPageShown(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer self) {
    auto* app = static_cast<ShellApp*>(self);
    if (app->view_ == nullptr) return;
    const char* shown = webkit_web_view_get_uri(app->view_);
    if (shown != nullptr && bridge::IsOwnPage(bridge::kWebKit, shown)) log::Print("Control panel shown");
  }

  static gboolean OnWebProcessTerminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer) {
    log::Printf("Warning: the page's web process ended (reason {}); loading the page again", static_cast<int>(reason));
    webkit_web_view_load_uri(view, bridge::StartPage(bridge::kWebKit).c_str());
    return FALSE;
  }

  static void OnScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
    auto* app = static_cast<ShellApp*>(self);
    if (app->view_ == nullptr) return;
    // Only our own page may call the bound methods.
    const char* shown = webkit_web_view_get_uri(app->view_);
    if (shown == nullptr || !bridge::IsOwnPage(bridge::kWebKit, shown)) return;
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value)) return;
    gchar* text = jsc_value_to_string(value);
    auto call = bridge::ParsePageCall(text != nullptr ? text : "");
    g_free(text);
    if (!call) {
      log::Printf("Warning: ignored a message from the page: {}", call.error());
      return;
    }
    app->StartCall(std::move(*call));
  }

  void StartCall(bridge::PageCall call) { LinuxShell::StartCall(shell_, calls_, std::move(call)); }

  void Shutdown() {
    for (const guint source : signalSources_) g_source_remove(source);
    signalSources_.clear();
    if (window_ != nullptr) gtk_widget_destroy(window_);
    shell_->Detach();
    if (started_ && options_.onShutdown) Guarded("shutdown", [&] { options_.onShutdown(shell_); });
    started_ = false;
    // Each of these sees Done cancelled; joining them waits for their return.
    if (startup_.joinable()) startup_.join();
    handovers_.reset();
    calls_.JoinAll();
    // Answers that arrived after the window went are dropped here.
    shell_->StopPosting();
    if (content_ != nullptr) {
      g_signal_handlers_disconnect_by_data(content_, this);
      g_clear_object(&content_);
    }
    g_clear_object(&context_);
    g_clear_object(&app_);
  }

  ShellOptions options_;
  std::shared_ptr<LinuxShell> shell_;

  GtkApplication* app_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  bool started_ = false;

  std::vector<guint> signalSources_;
  std::jthread startup_;
  std::unique_ptr<SerialWorker<SecondInstanceData>> handovers_;
  PageCalls calls_;
};

}  // namespace

Status RunShell(ShellOptions options, int argc, char** argv) {
  ShellApp app(std::move(options));
  return app.Run(argc, argv);
}

}  // namespace quorinth::platform
