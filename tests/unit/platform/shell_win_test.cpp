// The Windows shell with a real window and a web view of the test's own: the
// fake stands where WebView2 would, records what the shell runs in the page
// and lets the test play the page (its messages, navigations and requests)
// on the UI thread. Run under Wine, or on Windows.

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/json.h"
#include "platform/page_bridge.h"
#include "platform/shell.h"
#include "platform/windows/shell_win.h"
#include "platform/windows/web_view.h"
#include "platform/windows/webview_runtime.h"
#include "support/deadline.h"
#include "win_test_support.h"

namespace quorinth::platform {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// FakeWebView runs no script. These texts matter only as the bytes the resource test expects back
// from the shell.
constexpr std::string_view kIndexHtml = "<!doctype html><script type=\"module\" src=\"page.js\"></script>";
constexpr std::string_view kPageScript = "window.quorinth.call('report', []);";

// A flag one thread sets and others wait for.
class Signal {
 public:
  // One-shot: once set, every current and later waiter returns at once.
  void Set() {
    std::lock_guard lock(mu_);
    set_ = true;
    cv_.notify_all();
  }
  // Returns false when the token stops the wait before Set.
  bool Wait(std::stop_token token) {
    std::unique_lock lock(mu_);
    return cv_.wait(lock, token, [this] { return set_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool set_ = false;
};

// Declared ahead, since FakePage stores and hands out FakeWebView pointers before that class is
// defined.
class FakeWebView;

// The page as the fake web view shows it, shared by the test's threads and
// the UI thread.
class FakePage {
 public:
  // On the UI thread, which then runs the tasks of OnUi.
  FakePage() {
    // A message-only window (HWND_MESSAGE) is never shown and only receives posted messages. They
    // reach the thread that created it, the one that builds the fixture and later runs the shell's
    // loop. The destructor unregisters the class, so the next test's FakePage can register it
    // again.
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = &FakePage::WindowProc;
    windowClass.hInstance = ::GetModuleHandleW(nullptr);
    windowClass.lpszClassName = L"QuorinthFakePage";
    ::RegisterClassExW(&windowClass);
    // The object's address goes into the window's user data for the static WindowProc. Messages
    // that arrive before the store see null and get default handling.
    window_ = ::CreateWindowExW(0, L"QuorinthFakePage", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                windowClass.hInstance, nullptr);
    ::SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  }
  ~FakePage() {
    ::DestroyWindow(window_);
    ::UnregisterClassW(L"QuorinthFakePage", ::GetModuleHandleW(nullptr));
  }
  // Not copyable, since the window's user data points at this one object.
  FakePage(const FakePage&) = delete;
  FakePage& operator=(const FakePage&) = delete;

  // Runs `task` on the UI thread with the view (nullptr before it exists and
  // after it has gone) and waits for its end; false when it did not run.
  bool OnUi(std::function<void(FakeWebView*)> task, std::stop_token deadline) {
    // `done` is shared with the task, so the Signal stays alive even after OnUi has returned at
    // the deadline and the task runs later.
    auto done = std::make_shared<Signal>();
    PostUi([task = std::move(task), done](FakeWebView* view) {
      task(view);
      done->Set();
    });
    // False at the deadline; the task may still run afterwards.
    return done->Wait(deadline);
  }
  // Runs `task` on the UI thread later, without waiting for it.
  void PostUi(std::function<void(FakeWebView*)> task) {
    {
      // One WM_APP message is posted per queued task, and each message runs the front task. So
      // tasks run one per message, in the order they were posted.
      std::lock_guard lock(mu_);
      tasks_.push_back(std::move(task));
    }
    ::PostMessageW(window_, WM_APP, 0, 0);
  }

  // The view's side.
  void Created(FakeWebView* view, HWND parent, const WebViewSettings& settings) {
    // Recorded under the lock; the notify wakes WaitForParent.
    std::lock_guard lock(mu_);
    view_ = view;
    parent_ = parent;
    settings_ = settings;
    cv_.notify_all();
  }
  // Tasks run after this are given a null view.
  void Gone() {
    std::lock_guard lock(mu_);
    view_ = nullptr;
  }
  // The notify wakes WaitForScript.
  void Executed(std::string script) {
    std::lock_guard lock(mu_);
    scripts_.push_back(std::move(script));
    cv_.notify_all();
  }
  // Not notified: navigations are only read after the run.
  void Navigated(std::string uri) {
    std::lock_guard lock(mu_);
    navigations_.push_back(std::move(uri));
  }
  void ScriptAdded(std::string script) {
    std::lock_guard lock(mu_);
    documentScripts_.push_back(std::move(script));
  }

  // The window that holds the view, once the view exists.
  HWND WaitForParent(std::stop_token deadline) {
    // Gives nullptr when the deadline ends the wait before any view exists.
    std::unique_lock lock(mu_);
    cv_.wait(lock, deadline, [this] { return parent_ != nullptr; });
    return parent_;
  }
  // Waits until the page has run `script`.
  bool WaitForScript(const std::string& script, std::stop_token deadline) {
    // Matches whole script texts against everything run so far, so the order of arrival does not
    // matter.
    std::unique_lock lock(mu_);
    return cv_.wait(lock, deadline, [&] { return std::ranges::find(scripts_, script) != scripts_.end(); });
  }
  // Each accessor returns a copy taken under the lock, so callers can read it while the UI thread
  // keeps appending.
  std::vector<std::string> Scripts() {
    std::lock_guard lock(mu_);
    return scripts_;
  }
  std::vector<std::string> Navigations() {
    std::lock_guard lock(mu_);
    return navigations_;
  }
  std::vector<std::string> DocumentScripts() {
    std::lock_guard lock(mu_);
    return documentScripts_;
  }
  WebViewSettings Settings() {
    std::lock_guard lock(mu_);
    return settings_;
  }

 private:
  // Takes one task and the current view under the lock, then runs the task outside it, so the task
  // can post more tasks or notify the page without deadlock. A WM_APP with an empty queue does
  // nothing.
  static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    auto* page = reinterpret_cast<FakePage*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
    if (message != WM_APP || page == nullptr) return ::DefWindowProcW(window, message, wParam, lParam);
    std::function<void(FakeWebView*)> task;
    FakeWebView* view = nullptr;
    {
      std::lock_guard lock(page->mu_);
      if (page->tasks_.empty()) return 0;
      task = std::move(page->tasks_.front());
      page->tasks_.pop_front();
      view = page->view_;
    }
    task(view);
    return 0;
  }

  HWND window_ = nullptr;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::function<void(FakeWebView*)>> tasks_;
  // Set and cleared by FakeWebView's constructor and destructor, which run on the UI thread.
  FakeWebView* view_ = nullptr;
  // Null until a view is created; WaitForParent waits on it.
  HWND parent_ = nullptr;
  WebViewSettings settings_;
  std::vector<std::string> scripts_;
  std::vector<std::string> navigations_;
  std::vector<std::string> documentScripts_;
};

// Keeps the shell's WebViewEvents. Tests call them, directly or through Post and Call, on the UI
// thread to play the page.
class FakeWebView final : public WebView {
 public:
  FakeWebView(FakePage& page, WebViewEvents events, const WebViewSettings& settings)
      : page_(page), events_(std::move(events)) {
    // The parent window from the shell's settings is what WaitForParent hands back.
    page_.Created(this, settings.parent, settings);
  }
  // Tells the page, so later UI tasks see no view.
  ~FakeWebView() override { page_.Gone(); }

  // Resizing is ignored.
  void SetBounds(const RECT&) override {}
  void AddScriptAtDocumentStart(const std::string& script) override { page_.ScriptAdded(script); }
  // Plays a navigation as the web view reports it.
  void Navigate(const std::string& uri) override {
    // Every navigation is recorded, even a refused one. When the shell allows it, it is committed
    // and loaded in that order; otherwise it stops there.
    page_.Navigated(uri);
    if (!events_.onNavigationStarting(uri)) return;
    events_.onDocumentCommitted();
    events_.onLoaded();
  }
  // Only records: nothing runs, so any answer from the page must be played by the test.
  void ExecuteScript(const std::string& script) override { page_.Executed(script); }

  const WebViewEvents& Events() const { return events_; }

  // The page posts `body` to `handler` from the document at `source`.
  void Post(const std::string& handler, const std::string& body,
            const std::string& source = bridge::StartPage(bridge::kWebView2)) {
    // The envelope carries the handler name and the body as a string. A call's JSON is therefore
    // nested as text inside it, and it comes with the document address the shell checks.
    json::Value envelope = json::Value::object();
    envelope["handler"] = handler;
    envelope["body"] = body;
    events_.onMessage(json::Dump(envelope), source);
  }
  // The page calls `method`.
  void Call(std::uint64_t id, const std::string& method, const std::string& jsonArguments,
            const std::string& source = bridge::StartPage(bridge::kWebView2)) {
    // jsonArguments must parse, since the result is dereferenced; the id is what the shell's
    // settle script names.
    Post(bridge::kCallHandler,
         json::Dump(json::Value{{"id", id}, {"method", method}, {"args", *json::Parse(jsonArguments)}}), source);
  }

 private:
  FakePage& page_;
  WebViewEvents events_;
};

class FakeFactory final : public WebViewFactory {
 public:
  // Reports an installed runtime unless a test passes its own check.
  explicit FakeFactory(
      FakePage& page, std::function<bool()> installed = [] { return true; })
      : page_(page), installed_(std::move(installed)) {}
  // Gives nullopt while `installed_` says no; the runtime tests use this to make the shell go
  // through its setup steps.
  std::optional<std::string> RuntimeVersion() override {
    if (!installed_()) return std::nullopt;
    return "fake";
  }
  // Creation finishes later in a posted UI task, so `done` never runs inside Create.
  void Create(WebViewSettings settings, WebViewEvents events, WebViewCreated done) override {
    // Later, from the message loop, as WebView2 does.
    page_.PostUi([this, settings = std::move(settings), events = std::move(events),
                  done = std::move(done)](FakeWebView*) mutable {
      // When failure_ is set, every creation fails with it and no view or parent window is
      // recorded.
      if (failure_) {
        done(Fail(*failure_));
        return;
      }
      done(std::unique_ptr<WebView>(std::make_unique<FakeWebView>(page_, std::move(events), settings)));
    });
  }
  // Public so RunWithout can set it on the factory it makes.
  std::optional<std::string> failure_;

 private:
  // A reference: the FakePage must outlive the factory and every task it posts.
  FakePage& page_;
  std::function<bool()> installed_;
};

// A RuntimeSetup whose steps count their calls; its run installs nothing.
struct CountedSetup {
  // How often the shell called each step, read by the tests after the run.
  std::atomic<int> asked = 0, told = 0, downloaded = 0, verified = 0, ran = 0;
  // What the ask step replies.
  bool answer = true;
  // Left empty in tests where no download is reached. Calling an empty std::function throws, so
  // any test that reaches the download must set it.
  std::function<Status(const std::filesystem::path&)> download;
  // The real signature check, unless a test replaces it.
  std::function<Status(const std::filesystem::path&)> verify = &VerifyMicrosoftSignature;
  // Optional hook for the run step.
  std::function<void()> onRun;

  // The steps capture `this`, so the CountedSetup must outlive every use of the returned setup.
  RuntimeSetup Steps() {
    RuntimeSetup setup;
    setup.ask = [this](const std::string&) {
      ++asked;
      return answer;
    };
    setup.tell = [this](const std::string&) { ++told; };
    setup.download = [this](const std::filesystem::path& file) {
      ++downloaded;
      return download(file);
    };
    setup.verify = [this](const std::filesystem::path& file) {
      ++verified;
      return verify(file);
    };
    setup.run = [this](const std::filesystem::path&) -> Status {
      ++ran;
      if (onRun) onRun();
      return {};
    };
    return setup;
  }
};

// The URLs the shell sent to the browser.
class OpenedUrls {
 public:
  void Add(const std::string& url) {
    std::lock_guard lock(mu_);
    urls_.push_back(url);
  }
  // A copy taken under the lock.
  std::vector<std::string> All() {
    std::lock_guard lock(mu_);
    return urls_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> urls_;
};

// The buffer starts at MAX_PATH and is cut to the length the call reports. The test programs use
// the result as a real executable that the signature check must refuse.
std::filesystem::path ThisProgram() {
  std::wstring path(MAX_PATH, L'\0');
  path.resize(::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
  return path;
}

class WinShellTest : public ::testing::Test {
 protected:
  // Each test gets a fresh instance id, and the URL opener collects what would go to the browser.
  void SetUp() override {
    options_.title = "shell test";
    options_.width = 320;
    options_.height = 240;
    options_.background = {27, 38, 54, 255};
    options_.assets = {{"index.html", "text/html", kIndexHtml}, {"page.js", "text/javascript", kPageScript}};
    options_.instanceId = testing::NewInstanceId();
    options_.urlOpener = [this](const std::string& url) { opened_.Add(url); };
  }

  // Takes effect only when called before Run, which hands options_ to the shell.
  void AddMethod(std::string name, std::function<Result<std::string>(std::string_view)> call) {
    options_.methods.push_back({std::move(name), std::move(call)});
  }

  // Web views come from a FakeFactory on page_ that reports the runtime as installed. The ask step
  // fails the test if the shell ever asks.
  ShellParts Parts() {
    ShellParts parts;
    parts.webViews = [this]() -> Result<std::unique_ptr<WebViewFactory>> {
      return std::unique_ptr<WebViewFactory>(std::make_unique<FakeFactory>(*page_));
    };
    parts.runtimeSetup.ask = [](const std::string&) {
      ADD_FAILURE() << "asked for the runtime although it is there";
      return false;
    };
    return parts;
  }

  // Runs the shell on this thread. Once the view exists (and, unless told
  // otherwise, the page has said its scripts ran), `scenario` runs on the
  // startup thread; the window is closed, as the user would, when it returns.
  Status Run(std::function<void(Shell&)> scenario, bool pageReady = true) {
    // The shell is stored for CurrentShell, then the test waits until a view has given its parent
    // window. Without a view the scenario is skipped. Unless told otherwise, the page's "ready"
    // message is played first. After the scenario, WM_CLOSE is posted to the window: posting does
    // not block the startup thread, and the message loop closes it as a user would.
    options_.onStartup = [this, scenario = std::move(scenario), pageReady](std::shared_ptr<Shell> shell) {
      {
        std::lock_guard lock(shellMu_);
        shell_ = shell;
      }
      const HWND window = page_->WaitForParent(deadline_.Token());
      if (window == nullptr) {
        ADD_FAILURE() << "no web view was created";
        return;
      }
      // The ready message marks the page's scripts as run;
      // EventsWaitUntilThePageListensAndArriveInOrder shows events are held until it comes.
      if (pageReady) Page([](FakeWebView& view) { view.Post(bridge::kReadyHandler, "ready"); });
      scenario(*shell);
      ::PostMessageW(window, WM_CLOSE, 0, 0);
    };
    char program[] = "shell_win_tests";
    char* argv[] = {program, nullptr};
    // The shell runs on this thread, whose message loop also runs page_'s tasks.
    return RunShellWith(options_, 1, argv, Parts());
  }

  // Plays the page on the UI thread.
  void Page(const std::function<void(FakeWebView&)>& act) {
    // Runs `act` on the UI thread and waits for it; a null view means it has already gone.
    const bool ran = page_->OnUi(
        [&](FakeWebView* view) {
          if (view == nullptr) {
            ADD_FAILURE() << "the view is gone";
            return;
          }
          act(*view);
        },
        deadline_.Token());
    EXPECT_TRUE(ran) << "the UI thread did not run the page's part";
  }

  std::shared_ptr<Shell> CurrentShell() {
    std::lock_guard lock(shellMu_);
    return shell_;
  }

  // The fixture is built on the thread that runs the shell, so methods compare themselves against
  // this id.
  const std::thread::id mainThread_ = std::this_thread::get_id();
  quorinth::testing::Deadline deadline_;
  // Built with the fixture, on the thread that later runs the shell's message loop, so its tasks
  // run there. The unique_ptr keeps its address fixed for the window's user data.
  std::unique_ptr<FakePage> page_ = std::make_unique<FakePage>();
  ShellOptions options_;
  OpenedUrls opened_;
  std::mutex shellMu_;
  std::shared_ptr<Shell> shell_;
};

// Checks what the shell gave the view and the window: the origin, dev tools, the background, the
// title and visibility. After the run, the page must have had exactly one document-start script,
// the bridge's, and one navigation, to index.html under the origin.
TEST_F(WinShellTest, OpensOurStartPageWithTheBridgeInAWindowOfItsOwn) {
  const Status status = Run([&](Shell& shell) {
    EXPECT_EQ(shell.BuildType(), "dev");
    const WebViewSettings settings = page_->Settings();
    EXPECT_EQ(settings.origin, "https://app.quorinth.invalid");
    EXPECT_TRUE(settings.devTools);
    EXPECT_EQ(settings.background.r, 27);
    wchar_t title[64] = {};
    ::GetWindowTextW(settings.parent, title, 64);
    EXPECT_STREQ(title, L"shell test");
    EXPECT_TRUE(::IsWindowVisible(settings.parent));
  });
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_THAT(page_->DocumentScripts(), ElementsAre(bridge::PageScript(bridge::kWebView2)));
  EXPECT_THAT(page_->Navigations(), ElementsAre("https://app.quorinth.invalid/index.html"));
}

// All four calls are played in one UI task. Each must be answered by exactly the settle script for
// its id and outcome; "thread" shows methods run off the thread that ran the shell.
TEST_F(WinShellTest, PageCallsRunOnTheirOwnThreadsAndSettleInThePage) {
  AddMethod("echo", [](std::string_view arguments) -> Result<std::string> { return std::string(arguments); });
  AddMethod("fail", [](std::string_view) -> Result<std::string> { return Fail("the disk is full"); });
  AddMethod("thread", [this](std::string_view) -> Result<std::string> {
    return std::this_thread::get_id() == mainThread_ ? "\"main\"" : "\"worker\"";
  });
  struct Case {
    std::uint64_t id;
    const char* method;
    const char* arguments;
    Result<std::string> settled;
  };
  // The page's arguments reach a method as JSON text of their own writing.
  const std::string echoed = json::Dump(*json::Parse(R"([1,"two </script> \u2028"])"));
  const Case cases[] = {
      {1, "echo", R"([1,"two </script> \u2028"])", echoed},
      {2, "fail", "[]", Fail("the disk is full")},
      {3, "no_such_method", "[]", Fail("unknown method no_such_method")},
      {4, "thread", "[]", "\"worker\""},
  };
  const Status status = Run([&](Shell&) {
    Page([&](FakeWebView& view) {
      for (const Case& c : cases) view.Call(c.id, c.method, c.arguments);
    });
    for (const Case& c : cases) {
      const std::string expected = bridge::SettleScript(c.id, c.settled);
      EXPECT_TRUE(page_->WaitForScript(bridge::SettleScript(c.id, c.settled), deadline_.Token()))
          << c.method << ": no " << expected;
    }
  });
  ASSERT_TRUE(status) << status.error().Message();
}

// A foreign origin, a host that only begins with the app's host, about:blank and a body that is
// not a call are all played before call 4. Call 4 must be answered with "1", so none of the
// earlier ones reached `count`, and no script may answer id 1.
TEST_F(WinShellTest, OnlyOurOwnTopPageReachesTheBoundMethods) {
  std::atomic<int> calls = 0;
  AddMethod("count", [&](std::string_view) -> Result<std::string> { return std::to_string(++calls); });
  const Status status = Run([&](Shell&) {
    Page([&](FakeWebView& view) {
      // In order: each is handled before the next arrives.
      view.Call(1, "count", "[]", "https://evil.example/index.html");
      view.Call(2, "count", "[]", "https://app.quorinth.invalid.evil.example/");
      view.Call(3, "count", "[]", "about:blank");
      view.Post(bridge::kCallHandler, "not a call");
      view.Call(4, "count", "[]");
    });
    EXPECT_TRUE(page_->WaitForScript(bridge::SettleScript(4, "1"), deadline_.Token()));
  });
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_EQ(calls, 1);
  for (const std::string& script : page_->Scripts()) {
    EXPECT_THAT(script, ::testing::Not(HasSubstr("settle(1,"))) << "a foreign call was answered";
  }
}

// "early" is emitted before the page is ready and the ready message is played after it. Among the
// scripts the view ran, the emits must be exactly "early" and then the last event: the first was
// held, not lost, order was kept, and the non-JSON one went nowhere.
TEST_F(WinShellTest, EventsWaitUntilThePageListensAndArriveInOrder) {
  const Status status = Run(
      [&](Shell& shell) {
        // From the startup thread, before the page's scripts have run.
        shell.EmitEvent("ping", R"("early")");
        Page([](FakeWebView& view) { view.Post(bridge::kReadyHandler, "ready"); });
        // Not JSON: not sent; the next one still arrives.
        shell.EmitEvent("ping", "{not json");
        shell.EmitEvent("ping", R"({"text":"</script> ' \" \u2028"})");
        EXPECT_TRUE(
            page_->WaitForScript(bridge::EmitScript("ping", R"({"text":"</script> ' \" \u2028"})"), deadline_.Token()));
      },
      /*pageReady=*/false);
  ASSERT_TRUE(status) << status.error().Message();
  std::vector<std::string> events;
  for (const std::string& script : page_->Scripts()) {
    // Only scripts that contain "emit(" are event deliveries; the rest are the shell's other
    // scripts.
    if (script.find("emit(") != std::string::npos) events.push_back(script);
  }
  EXPECT_THAT(events, ElementsAre(bridge::EmitScript("ping", R"("early")"),
                                  bridge::EmitScript("ping", R"({"text":"</script> ' \" \u2028"})")));
}

// Navigations are allowed only to our own page. Other http and https addresses go to the browser
// instead, and file addresses go nowhere. New windows never open in the view: external web
// addresses go to the browser, while our own page and javascript: addresses are dropped. The
// expected list keeps case order, so the browser must get the addresses in that order.
TEST_F(WinShellTest, WebLinksGoToTheBrowserAndTheViewStaysOnOurPage) {
  enum class Way { kNavigate, kNewWindow };
  struct Case {
    Way way;
    const char* uri;
    bool shown;   // the view may go there
    bool opened;  // the browser gets it
  };
  const Case cases[] = {
      {Way::kNavigate, "https://app.quorinth.invalid/index.html", true, false},
      {Way::kNavigate, "https://example.com/assigned", false, true},
      {Way::kNavigate, "http://example.com/plain", false, true},
      {Way::kNavigate, "file:///C:/Windows/notepad.exe", false, false},
      {Way::kNewWindow, "https://example.org/opened", false, true},
      {Way::kNewWindow, "https://app.quorinth.invalid/index.html", false, false},
      {Way::kNewWindow, "javascript:alert(1)", false, false},
  };
  const Status status = Run([&](Shell&) {
    Page([&](FakeWebView& view) {
      for (const Case& c : cases) {
        if (c.way == Way::kNavigate) {
          EXPECT_EQ(view.Events().onNavigationStarting(c.uri), c.shown) << c.uri;
        } else {
          view.Events().onNewWindow(c.uri);
        }
      }
    });
  });
  ASSERT_TRUE(status) << status.error().Message();
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    if (c.opened) expected.emplace_back(c.uri);
  }
  EXPECT_EQ(opened_.All(), expected);
}

// "/" serves index.html, and a query and a fragment do not change the file served. An unknown name
// or a path with ".." gives 404 with the body "not found". The MIME type comes from the asset's
// entry.
TEST_F(WinShellTest, OurFilesAreServedAndOthersAreNotFound) {
  struct Case {
    const char* uri;
    int status;
    std::string_view data;
  };
  const Case cases[] = {
      {"https://app.quorinth.invalid/index.html", 200, kIndexHtml},
      {"https://app.quorinth.invalid/", 200, kIndexHtml},
      {"https://app.quorinth.invalid/page.js?v=2#top", 200, kPageScript},
      {"https://app.quorinth.invalid/missing.txt", 404, "not found"},
      {"https://app.quorinth.invalid/../index.htm", 404, "not found"},
  };
  const Status status = Run([&](Shell&) {
    Page([&](FakeWebView& view) {
      for (const Case& c : cases) {
        const WebResource got = view.Events().onResourceRequest(c.uri);
        EXPECT_EQ(got.status, c.status) << c.uri;
        EXPECT_EQ(got.data, c.data) << c.uri;
      }
      EXPECT_EQ(view.Events().onResourceRequest("https://app.quorinth.invalid/page.js").mimeType, "text/javascript");
    });
  });
  ASSERT_TRUE(status) << status.error().Message();
}

TEST_F(WinShellTest, ShowWindowRestoresAMinimisedWindow) {
  const Status status = Run([&](Shell& shell) {
    const HWND window = page_->Settings().parent;
    // Minimised on the UI thread through Page, which waits, so the window is iconic before the
    // check.
    Page([&](FakeWebView&) { ::ShowWindow(window, SW_MINIMIZE); });
    ASSERT_TRUE(::IsIconic(window));
    shell.ShowWindow();
    // UI tasks run in order: once this event is in the page, the window was shown.
    shell.EmitEvent("shown", "true");
    ASSERT_TRUE(page_->WaitForScript(bridge::EmitScript("shown", "true"), deadline_.Token()));
    EXPECT_FALSE(::IsIconic(window));
    EXPECT_TRUE(::IsWindowVisible(window));
  });
  ASSERT_TRUE(status) << status.error().Message();
}

// As in the GTK test, the scenario returns while "block" runs, which closes the window. Here the
// method's late answer must also never become a script in the view.
TEST_F(WinShellTest, ClosingTheWindowEndsTheRunWhileACallRuns) {
  Signal blockStarted;
  std::atomic<bool> blockSawDone = false;
  AddMethod("block", [&](std::string_view) -> Result<std::string> {
    const std::shared_ptr<Shell> shell = CurrentShell();
    blockStarted.Set();
    // Returns when the shell quits (or the test's deadline passes).
    std::stop_source wake;
    std::stop_callback onDone(shell->Done(), [&] { wake.request_stop(); });
    std::stop_callback onDeadline(deadline_.Token(), [&] { wake.request_stop(); });
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // The predicate is never true; only a stop of `wake`, from Done or the deadline, ends this
    // wait.
    cv.wait(lock, wake.get_token(), [] { return false; });
    blockSawDone = shell->Done().stop_requested();
    return "\"too late\"";
  });
  std::thread::id shutdownThread;
  bool doneAtShutdown = false;
  options_.onShutdown = [&](std::shared_ptr<Shell> shell) {
    shutdownThread = std::this_thread::get_id();
    doneAtShutdown = shell->Done().stop_requested();
  };

  const Status status = Run([&](Shell&) {
    Page([](FakeWebView& view) { view.Call(1, "block", "[]"); });
    EXPECT_TRUE(blockStarted.Wait(deadline_.Token()));
  });
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_TRUE(blockSawDone);
  EXPECT_EQ(shutdownThread, mainThread_);
  EXPECT_TRUE(doneAtShutdown);
  // The answer came after the window went: it reached no page.
  EXPECT_THAT(page_->Scripts(), ::testing::Each(::testing::Not(HasSubstr("too late"))));
  // Whoever keeps the shell may still use it; nothing happens.
  const std::shared_ptr<Shell> shell = CurrentShell();
  ASSERT_NE(shell, nullptr);
  shell->EmitEvent("ping", "1");
  shell->ShowWindow();
}

// A later start is run on the startup thread with a copy of the options. Its onStartup and its
// web-view factory fail the test if used. It must return success, and the running shell must
// receive one hand-over, whose working directory is this process's current directory.
TEST_F(WinShellTest, ALaterStartHandsOverAndOpensNoWindow) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::vector<SecondInstanceData> received;
  options_.onSecondInstanceLaunch = [&](const SecondInstanceData& start) {
    std::lock_guard lock(mu);
    received.push_back(start);
    cv.notify_all();
  };
  const Status status = Run([&](Shell&) {
    // The copy keeps the running shell's instanceId, which is what makes this start a later one.
    ShellOptions later = options_;
    later.onStartup = [](std::shared_ptr<Shell>) { ADD_FAILURE() << "the later start opened a window"; };
    ShellParts parts;
    parts.webViews = []() -> Result<std::unique_ptr<WebViewFactory>> {
      ADD_FAILURE() << "the later start made a web view";
      return Fail("no web view for a later start");
    };
    char program[] = "shell_win_tests";
    char* argv[] = {program, nullptr};
    const Status handed = RunShellWith(later, 1, argv, std::move(parts));
    EXPECT_TRUE(handed) << handed.error().Message();
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait(lock, deadline_.Token(), [&] { return !received.empty(); }));
  });
  ASSERT_TRUE(status) << status.error().Message();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(std::filesystem::path(received[0].workingDirectory), std::filesystem::current_path());
}

// Without the runtime the user is asked before any window opens; an installer
// runs only when its signature holds.
class WinShellRuntimeTest : public WinShellTest {
 protected:
  // The factory answers `installed` for the runtime check and always fails creation with failure_,
  // so a run that gets past setup ends with that reason. Every setup step is counted.
  Status RunWithout(CountedSetup& setup, const std::function<bool()>& installed) {
    ShellParts parts;
    parts.webViews = [this, installed]() -> Result<std::unique_ptr<WebViewFactory>> {
      auto factory = std::make_unique<FakeFactory>(*page_, installed);
      factory->failure_ = "no view in this test";
      return std::unique_ptr<WebViewFactory>(std::move(factory));
    };
    parts.runtimeSetup = setup.Steps();
    options_.onStartup = [](std::shared_ptr<Shell>) {};
    char program[] = "shell_win_tests";
    char* argv[] = {program, nullptr};
    return RunShellWith(options_, 1, argv, std::move(parts));
  }
};

// With no runtime and a "no" from the user: one question, no download, and an error saying the
// runtime is missing.
TEST_F(WinShellRuntimeTest, TheUserMaySayNo) {
  CountedSetup setup;
  setup.answer = false;
  const Status status = RunWithout(setup, [] { return false; });
  ASSERT_FALSE(status);
  EXPECT_THAT(status.error().Message(), HasSubstr("WebView2 Runtime is not installed"));
  EXPECT_EQ(setup.asked, 1);
  EXPECT_EQ(setup.downloaded, 0);
  EXPECT_EQ(page_->Settings().parent, nullptr) << "a window opened";
}

// The download copies this test program, which the real signature check must refuse. It is
// verified once, never run, and the user is told once.
TEST_F(WinShellRuntimeTest, AnUnsignedInstallerIsRefusedAndNeverStarted) {
  CountedSetup setup;
  // What a network in between could hand us: some program, not Microsoft's.
  setup.download = [](const std::filesystem::path& file) -> Status {
    std::filesystem::copy_file(ThisProgram(), file);
    return {};
  };
  const Status status = RunWithout(setup, [] { return false; });
  ASSERT_FALSE(status);
  EXPECT_THAT(status.error().Message(), HasSubstr("installer was refused"));
  EXPECT_EQ(setup.verified, 1);
  EXPECT_EQ(setup.ran, 0);
  EXPECT_EQ(setup.told, 1);
  EXPECT_EQ(page_->Settings().parent, nullptr) << "a window opened";
}

// A failed download is told once, never verified, and its message ends the run.
TEST_F(WinShellRuntimeTest, AFailedDownloadIsTold) {
  CountedSetup setup;
  setup.download = [](const std::filesystem::path&) -> Status { return Fail("no network"); };
  const Status status = RunWithout(setup, [] { return false; });
  ASSERT_FALSE(status);
  EXPECT_THAT(status.error().Message(), HasSubstr("no network"));
  EXPECT_EQ(setup.verified, 0);
  EXPECT_EQ(setup.told, 1);
}

// Once the run step has set `installed`, the factory reports a runtime, so setup runs once and the
// shell goes on to make a view.
TEST_F(WinShellRuntimeTest, OnceInstalledTheWindowOpens) {
  CountedSetup setup;
  std::atomic<bool> installed = false;
  setup.download = [](const std::filesystem::path& file) -> Status {
    std::ofstream(file) << "installer";
    return {};
  };
  setup.verify = [](const std::filesystem::path&) -> Status { return {}; };
  setup.onRun = [&] { installed = true; };
  const Status status = RunWithout(setup, [&] { return installed.load(); });
  EXPECT_EQ(setup.ran, 1);
  // The fake's view then fails: the run ends with that reason, not a hang.
  ASSERT_FALSE(status);
  EXPECT_THAT(status.error().Message(), HasSubstr("could not show the page: no view in this test"));
}

// A real but unsigned executable, a text file named .exe and a missing file are all refused. The
// folder is named with a fresh id, so separate runs do not collide.
TEST(VerifyMicrosoftSignature, RefusesWhatMicrosoftDidNotSign) {
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("quorinth-signature-" + testing::NewInstanceId());
  std::filesystem::create_directories(folder);
  std::filesystem::copy_file(ThisProgram(), folder / "unsigned.exe");
  std::ofstream(folder / "text.exe") << "not a program";
  for (const char* name : {"unsigned.exe", "text.exe", "missing.exe"}) {
    EXPECT_FALSE(VerifyMicrosoftSignature(folder / name)) << name;
  }
  std::filesystem::remove_all(folder);
}

#ifndef QUORINTH_HAVE_WEBVIEW2
// Only built without QUORINTH_HAVE_WEBVIEW2: plain RunShell must fail without starting, with an
// error that names the missing SDK.
TEST(WinShellWithoutSdk, RunShellSaysSo) {
  ShellOptions options;
  options.title = "no sdk";
  options.instanceId = testing::NewInstanceId();
  options.onStartup = [](std::shared_ptr<Shell>) { ADD_FAILURE() << "a window opened"; };
  char program[] = "shell_win_tests";
  char* argv[] = {program, nullptr};
  const Status status = RunShell(std::move(options), 1, argv);
  ASSERT_FALSE(status);
  EXPECT_THAT(status.error().Message(), HasSubstr("built without the WebView2 SDK"));
}
#endif

}  // namespace
}  // namespace quorinth::platform
