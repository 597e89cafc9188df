// The web view over Microsoft Edge WebView2: a thin adapter from its COM API
// to WebView. Every call and event of WebView2 happens on the UI thread that
// created it; so does everything here.

#include <windows.h>
// After windows.h, whose types they use.
#include <WebView2.h>
#include <objbase.h>
#include <shlwapi.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/log.h"
#include "core/wide_text.h"
#include "platform/windows/web_view.h"

namespace quorinth::platform {
namespace {

// One reference to a COM object, released when it goes.
template <typename T>
class Com {
 public:
  Com() = default;
  // Takes over a reference the caller owns.
  explicit Com(T* object) : object_(object) {}
  ~Com() { Reset(); }
  Com(Com&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  Com& operator=(Com&& other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  Com(const Com&) = delete;
  Com& operator=(const Com&) = delete;

  // Adds a reference of our own to an object we were lent.
  static Com Share(T* object) {
    if (object != nullptr) object->AddRef();
    return Com(object);
  }
  void Reset() {
    if (object_ != nullptr) std::exchange(object_, nullptr)->Release();
  }
  T* Get() const { return object_; }
  T* operator->() const { return object_; }
  T** Put() {
    Reset();
    return &object_;
  }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  T* object_ = nullptr;
};

// A WebView2 callback interface (an event or completion handler) over a
// function. WebView2 calls a handler only through the interface it was handed
// as; IUnknown is all it may ask for besides. COM interfaces have no virtual
// destructor: a handler ends through its own Release, which deletes the whole
// object, never through a pointer to its interface. The pragmas are GCC's and
// Clang's: MSVC warns of a pragma it does not know (C4068).
#if defined(__GNUC__) || defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
#endif
template <typename Interface, typename... Args>
class Handler final : public Interface {
 public:
  explicit Handler(std::function<HRESULT(Args...)> run) : run_(std::move(run)) {}

  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
      // The SDK's headers give its interfaces their IDs under MSVC; there a
      // handler also answers to its own interface, as WRL's callbacks do.
#ifdef _MSC_VER
    const bool own = IsEqualIID(iid, __uuidof(Interface));
#else
    const bool own = false;
#endif
    if (IsEqualIID(iid, IID_IUnknown) || own) {
      *out = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  HRESULT STDMETHODCALLTYPE Invoke(Args... args) override {
    try {
      return run_(args...);
    } catch (...) {
      // No exception may cross into WebView2.
      return E_FAIL;
    }
  }

 private:
  std::atomic<ULONG> references_{1};
  std::function<HRESULT(Args...)> run_;
};
#if defined(__GNUC__) || defined(__clang__)
#pragma GCC diagnostic pop
#endif

template <typename Interface, typename... Args, typename F>
Com<Interface> MakeHandler(F&& run) {
  return Com<Interface>(new Handler<Interface, Args...>(std::forward<F>(run)));
}

// Text WebView2 allocated for us (CoTaskMemAlloc), as UTF-8.
std::string TakeText(LPWSTR text) {
  if (text == nullptr) return {};
  std::string narrow = Narrow(text);
  ::CoTaskMemFree(text);
  return narrow;
}

Error HresultError(HRESULT result, std::string_view context) {
  return WindowsError(static_cast<unsigned long>(result), context);
}

const char* ReasonPhrase(int status) {
  return status == 200 ? "OK" : "Not Found";
}

class WebView2View final : public WebView {
 public:
  WebView2View(Com<ICoreWebView2Environment> environment, Com<ICoreWebView2Controller> controller,
               Com<ICoreWebView2> view, WebViewEvents events, std::string origin)
      : environment_(std::move(environment)),
        controller_(std::move(controller)),
        view_(std::move(view)),
        events_(std::move(events)),
        origin_(std::move(origin)) {}

  ~WebView2View() override {
    for (auto& remove : removers_) remove();
    controller_->Close();
  }

  WebView2View(const WebView2View&) = delete;
  WebView2View& operator=(const WebView2View&) = delete;

  Status Configure(bool devTools) {
    Com<ICoreWebView2Settings> settings;
    if (HRESULT hr = view_->get_Settings(settings.Put()); FAILED(hr)) {
      return Fail(HresultError(hr, "could not read the web view's settings"));
    }
    settings->put_AreDevToolsEnabled(devTools ? TRUE : FALSE);
    settings->put_AreDefaultContextMenusEnabled(devTools ? TRUE : FALSE);
    settings->put_IsStatusBarEnabled(FALSE);
    settings->put_IsBuiltInErrorPageEnabled(TRUE);

    // Every request under our origin is answered here; none reaches the network.
    const std::wstring filter = Widen(origin_ + "/*");
    if (HRESULT hr = view_->AddWebResourceRequestedFilter(filter.c_str(), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
        FAILED(hr)) {
      return Fail(HresultError(hr, "could not serve the page to the web view"));
    }

    Status added = Listen<ICoreWebView2WebResourceRequestedEventHandler, ICoreWebView2WebResourceRequestedEventArgs>(
        &ICoreWebView2::add_WebResourceRequested, &ICoreWebView2::remove_WebResourceRequested,
        [this](ICoreWebView2WebResourceRequestedEventArgs* args) { return Serve(args); });
    if (added) {
      added = Listen<ICoreWebView2WebMessageReceivedEventHandler, ICoreWebView2WebMessageReceivedEventArgs>(
          &ICoreWebView2::add_WebMessageReceived, &ICoreWebView2::remove_WebMessageReceived,
          [this](ICoreWebView2WebMessageReceivedEventArgs* args) {
            LPWSTR source = nullptr;
            LPWSTR json = nullptr;
            const HRESULT sourceRead = args->get_Source(&source);
            const HRESULT jsonRead = args->get_WebMessageAsJson(&json);
            const std::string sourceText = TakeText(SUCCEEDED(sourceRead) ? source : nullptr);
            const std::string jsonText = TakeText(SUCCEEDED(jsonRead) ? json : nullptr);
            if (SUCCEEDED(sourceRead) && SUCCEEDED(jsonRead) && events_.onMessage) {
              events_.onMessage(jsonText, sourceText);
            }
            return S_OK;
          });
    }
    if (added) {
      added = Listen<ICoreWebView2NavigationStartingEventHandler, ICoreWebView2NavigationStartingEventArgs>(
          &ICoreWebView2::add_NavigationStarting, &ICoreWebView2::remove_NavigationStarting,
          [this](ICoreWebView2NavigationStartingEventArgs* args) {
            LPWSTR uri = nullptr;
            if (FAILED(args->get_Uri(&uri))) return args->put_Cancel(TRUE);
            // Taken (and freed) whether or not anyone listens.
            const std::string address = TakeText(uri);
            const bool allowed = events_.onNavigationStarting && events_.onNavigationStarting(address);
            return args->put_Cancel(allowed ? FALSE : TRUE);
          });
    }
    if (added) {
      added = Listen<ICoreWebView2NewWindowRequestedEventHandler, ICoreWebView2NewWindowRequestedEventArgs>(
          &ICoreWebView2::add_NewWindowRequested, &ICoreWebView2::remove_NewWindowRequested,
          [this](ICoreWebView2NewWindowRequestedEventArgs* args) {
            // Handled without a new view: no window opens, ever.
            args->put_Handled(TRUE);
            LPWSTR uri = nullptr;
            if (FAILED(args->get_Uri(&uri))) return S_OK;
            // Taken (and freed) whether or not anyone listens.
            const std::string address = TakeText(uri);
            if (events_.onNewWindow) events_.onNewWindow(address);
            return S_OK;
          });
    }
    if (added) {
      added = Listen<ICoreWebView2ContentLoadingEventHandler, ICoreWebView2ContentLoadingEventArgs>(
          &ICoreWebView2::add_ContentLoading, &ICoreWebView2::remove_ContentLoading,
          [this](ICoreWebView2ContentLoadingEventArgs*) {
            if (events_.onDocumentCommitted) events_.onDocumentCommitted();
            return S_OK;
          });
    }
    if (added) {
      added = Listen<ICoreWebView2NavigationCompletedEventHandler, ICoreWebView2NavigationCompletedEventArgs>(
          &ICoreWebView2::add_NavigationCompleted, &ICoreWebView2::remove_NavigationCompleted,
          [this](ICoreWebView2NavigationCompletedEventArgs* args) {
            BOOL success = FALSE;
            if (SUCCEEDED(args->get_IsSuccess(&success)) && success && events_.onLoaded) events_.onLoaded();
            return S_OK;
          });
    }
    if (added) {
      added = Listen<ICoreWebView2ProcessFailedEventHandler, ICoreWebView2ProcessFailedEventArgs>(
          &ICoreWebView2::add_ProcessFailed, &ICoreWebView2::remove_ProcessFailed,
          [this](ICoreWebView2ProcessFailedEventArgs* args) {
            COREWEBVIEW2_PROCESS_FAILED_KIND kind{};
            if (SUCCEEDED(args->get_ProcessFailedKind(&kind)) &&
                kind == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED && events_.onPageProcessGone) {
              events_.onPageProcessGone();
            }
            return S_OK;
          });
    }
    return added;
  }

  void SetBounds(const RECT& bounds) override { controller_->put_Bounds(bounds); }

  void AddScriptAtDocumentStart(const std::string& script) override {
    // WebView2 adds the script asynchronously, and only once its completion
    // handler has run is the script sure to run in the documents that follow;
    // until then navigations wait (Navigate), so the first page gets it too.
    auto added = MakeHandler<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler, HRESULT, LPCWSTR>(
        [this, alive = std::weak_ptr<const bool>(alive_)](HRESULT result, LPCWSTR) {
          // The view may be gone before WebView2 answers.
          if (alive.expired()) return S_OK;
          if (FAILED(result)) log::Printf("Warning: {}", HresultError(result, "could not add the page's script"));
          if (--scriptsAdding_ == 0 && heldNavigation_) Navigate(*std::exchange(heldNavigation_, std::nullopt));
          return S_OK;
        });
    ++scriptsAdding_;
    const HRESULT hr = view_->AddScriptToExecuteOnDocumentCreated(Widen(script).c_str(), added.Get());
    if (FAILED(hr)) {
      // No completion comes for a call that failed.
      log::Printf("Warning: {}", HresultError(hr, "could not add the page's script"));
      if (--scriptsAdding_ == 0 && heldNavigation_) Navigate(*std::exchange(heldNavigation_, std::nullopt));
    }
  }

  void Navigate(const std::string& uri) override {
    // Only the latest address matters once the scripts are in place.
    if (scriptsAdding_ > 0) {
      heldNavigation_ = uri;
      return;
    }
    const HRESULT hr = view_->Navigate(Widen(uri).c_str());
    if (FAILED(hr)) log::Printf("Warning: {}", HresultError(hr, fmt::format("could not open {}", uri)));
  }

  void ExecuteScript(const std::string& script) override {
    // The reference gives the handler as a plain [in] argument, not an
    // optional one: one is always passed, and it only reports a failed run.
    auto ran = MakeHandler<ICoreWebView2ExecuteScriptCompletedHandler, HRESULT, LPCWSTR>([](HRESULT result, LPCWSTR) {
      if (FAILED(result)) log::Printf("Warning: {}", HresultError(result, "a script in the page did not run"));
      return S_OK;
    });
    const HRESULT hr = view_->ExecuteScript(Widen(script).c_str(), ran.Get());
    if (FAILED(hr)) log::Printf("Warning: {}", HresultError(hr, "could not run a script in the page"));
  }

 private:
  // Adds a handler of one event of ICoreWebView2 and keeps what removes it.
  template <typename HandlerInterface, typename Args, typename F>
  Status Listen(HRESULT (STDMETHODCALLTYPE ICoreWebView2::*add)(HandlerInterface*, EventRegistrationToken*),
                HRESULT (STDMETHODCALLTYPE ICoreWebView2::*remove)(EventRegistrationToken), F&& run) {
    auto handler = MakeHandler<HandlerInterface, ICoreWebView2*, Args*>(
        [run = std::forward<F>(run)](ICoreWebView2*, Args* args) { return run(args); });
    EventRegistrationToken token{};
    if (HRESULT hr = (view_.Get()->*add)(handler.Get(), &token); FAILED(hr)) {
      return Fail(HresultError(hr, "could not listen to the web view"));
    }
    removers_.push_back([this, remove, token] { (view_.Get()->*remove)(token); });
    return {};
  }

  HRESULT Serve(ICoreWebView2WebResourceRequestedEventArgs* args) {
    Com<ICoreWebView2WebResourceRequest> request;
    LPWSTR uri = nullptr;
    if (FAILED(args->get_Request(request.Put())) || FAILED(request->get_Uri(&uri))) return S_OK;
    const std::string address = TakeText(uri);
    WebResource resource{404, "text/plain", "not found"};
    if (events_.onResourceRequest) resource = events_.onResourceRequest(address);
    // The stream holds its own copy of the bytes.
    Com<IStream> content(::SHCreateMemStream(reinterpret_cast<const BYTE*>(resource.data.data()),
                                             static_cast<UINT>(resource.data.size())));
    if (!content) return E_OUTOFMEMORY;
    const std::wstring headers = Widen(fmt::format("Content-Type: {}", resource.mimeType));
    Com<ICoreWebView2WebResourceResponse> response;
    const HRESULT hr = environment_->CreateWebResourceResponse(
        content.Get(), resource.status, Widen(ReasonPhrase(resource.status)).c_str(), headers.c_str(), response.Put());
    if (FAILED(hr)) return hr;
    return args->put_Response(response.Get());
  }

  Com<ICoreWebView2Environment> environment_;
  Com<ICoreWebView2Controller> controller_;
  Com<ICoreWebView2> view_;
  WebViewEvents events_;
  std::string origin_;
  std::vector<std::function<void()>> removers_;
  // Scripts WebView2 has not yet confirmed, and the navigation waiting for them.
  int scriptsAdding_ = 0;
  std::optional<std::string> heldNavigation_;
  // Expires with the view, for completions that arrive after it.
  std::shared_ptr<const bool> alive_ = std::make_shared<const bool>(true);
};

class WebView2Factory final : public WebViewFactory {
 public:
  std::optional<std::string> RuntimeVersion() override {
    LPWSTR version = nullptr;
    const HRESULT hr = ::GetAvailableCoreWebView2BrowserVersionString(nullptr, &version);
    if (FAILED(hr) || version == nullptr) return std::nullopt;
    return TakeText(version);
  }

  void Create(WebViewSettings settings, WebViewEvents events, WebViewCreated done) override {
    // The colour the view paints before the page has drawn. Set this way,
    // not through the controller, it holds from the view's very first frame.
    // The view has no translucent background: opaque or fully transparent.
    const auto& bg = settings.background;
    const std::wstring colour = Widen(fmt::format("{:02X}{:02X}{:02X}{:02X}", bg.a >= 128 ? 255 : 0, bg.r, bg.g, bg.b));
    ::SetEnvironmentVariableW(L"WEBVIEW2_DEFAULT_BACKGROUND_COLOR", colour.c_str());

    // Shared by the two steps; `done` is called exactly once.
    struct Pending {
      WebViewSettings settings;
      WebViewEvents events;
      WebViewCreated done;
      Com<ICoreWebView2Environment> environment;
    };
    auto pending = std::make_shared<Pending>(Pending{std::move(settings), std::move(events), std::move(done), {}});

    auto onController =
        MakeHandler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT, ICoreWebView2Controller*>(
            [pending](HRESULT result, ICoreWebView2Controller* created) {
              if (FAILED(result) || created == nullptr) {
                pending->done(Fail(HresultError(FAILED(result) ? result : E_FAIL, "could not create the web view")));
                return S_OK;
              }
              auto controller = Com<ICoreWebView2Controller>::Share(created);
              Com<ICoreWebView2> view;
              if (HRESULT hr = controller->get_CoreWebView2(view.Put()); FAILED(hr)) {
                controller->Close();
                pending->done(Fail(HresultError(hr, "could not create the web view")));
                return S_OK;
              }
              auto adapter =
                  std::make_unique<WebView2View>(std::move(pending->environment), std::move(controller),
                                                 std::move(view), std::move(pending->events), pending->settings.origin);
              if (auto configured = adapter->Configure(pending->settings.devTools); !configured) {
                pending->done(Fail(std::move(configured.error())));
                return S_OK;
              }
              pending->done(std::unique_ptr<WebView>(std::move(adapter)));
              return S_OK;
            });

    auto onEnvironment =
        MakeHandler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT, ICoreWebView2Environment*>(
            [pending, onController = std::make_shared<Com<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>>(
                          std::move(onController))](HRESULT result, ICoreWebView2Environment* created) {
              if (FAILED(result) || created == nullptr) {
                pending->done(
                    Fail(HresultError(FAILED(result) ? result : E_FAIL, "could not start the WebView2 Runtime")));
                return S_OK;
              }
              pending->environment = Com<ICoreWebView2Environment>::Share(created);
              const HRESULT hr =
                  pending->environment->CreateCoreWebView2Controller(pending->settings.parent, onController->Get());
              if (FAILED(hr)) pending->done(Fail(HresultError(hr, "could not create the web view")));
              return S_OK;
            });

    const HRESULT hr = ::CreateCoreWebView2EnvironmentWithOptions(nullptr, pending->settings.dataDirectory.c_str(),
                                                                  nullptr, onEnvironment.Get());
    if (FAILED(hr)) pending->done(Fail(HresultError(hr, "could not start the WebView2 Runtime")));
  }
};

}  // namespace

Result<std::unique_ptr<WebViewFactory>> SystemWebViewFactory() {
  return std::unique_ptr<WebViewFactory>(std::make_unique<WebView2Factory>());
}

}  // namespace quorinth::platform
