#include "desktop/x11/connection.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "desktop/x11/xlib.h"

namespace quorinth::desktop::x11 {
namespace {

// Our connections, so the process-wide handler knows which errors are ours to
// swallow and which belong to someone else's (a toolkit's) connection.
struct Registry {
  std::mutex mu;
  std::vector<Display*> displays;
  XErrorHandler previous = nullptr;
};

Registry& TheRegistry() {
  static Registry* registry = new Registry;  // never destroyed: X calls may run during exit
  return *registry;
}

thread_local ErrorTrap* currentTrap = nullptr;

void InstallHandlerOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    // libX11 1.8 already does this at load time; older ones need it before the
    // first connection because watches and short requests run on several threads.
    XInitThreads();
    Registry& registry = TheRegistry();
    std::lock_guard lock(registry.mu);
    registry.previous = XSetErrorHandler(HandleXError);
  });
}

}  // namespace

int HandleXError(Display* display, XErrorEvent* event) {
  // Errors are delivered on the thread that reads the connection, which is the
  // thread that set the trap: every connection here is used by one thread at a time.
  for (ErrorTrap* trap = currentTrap; trap != nullptr; trap = trap->outer_) {
    if (trap->display_ == display) {
      if (trap->firstError_ == 0) trap->firstError_ = event->error_code;
      return 0;
    }
  }
  Registry& registry = TheRegistry();
  XErrorHandler previous = nullptr;
  {
    std::lock_guard lock(registry.mu);
    if (std::find(registry.displays.begin(), registry.displays.end(), display) != registry.displays.end()) {
      return 0;  // an error nobody asked about on our connection: the request's own result tells the caller
    }
    previous = registry.previous;
  }
  // Someone else's connection keeps the behaviour it had before we came.
  return previous != nullptr ? previous(display, event) : 0;
}

Result<std::unique_ptr<Connection>> Connection::Open() {
  InstallHandlerOnce();
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    const char* name = std::getenv("DISPLAY");
    return Fail(Errorf("could not open the X display \"{}\"", name != nullptr ? name : ""));
  }
  std::unique_ptr<Connection> connection(new Connection(display));
  XSetIOErrorExitHandler(display, &Connection::OnIOError, connection.get());
  Registry& registry = TheRegistry();
  std::lock_guard lock(registry.mu);
  registry.displays.push_back(display);
  return connection;
}

Connection::~Connection() {
  {
    Registry& registry = TheRegistry();
    std::lock_guard lock(registry.mu);
    std::erase(registry.displays, display_);
  }
  XCloseDisplay(display_);
}

bool Connection::Broken() const { return broken_; }

void Connection::OnIOError(Display* /*display*/, void* self) {
  // Returning instead of exiting leaves the connection dead: later requests fail
  // and the owner replaces or abandons it.
  static_cast<Connection*>(self)->broken_ = true;
}

ErrorTrap::ErrorTrap(Display* display) : display_(display), outer_(currentTrap) { currentTrap = this; }

ErrorTrap::~ErrorTrap() {
  // Errors of requests made under the trap must not reach a handler after it.
  XSync(display_, False);
  currentTrap = outer_;
}

int ErrorTrap::Sync() {
  XSync(display_, False);
  return firstError_;
}

std::string ErrorTrap::Describe(Display* display, int code) {
  char text[256] = {};
  XGetErrorText(display, code, text, sizeof text);
  return text;
}

namespace internal {

std::mutex& SharedMutex() {
  static std::mutex* mu = new std::mutex;
  return *mu;
}

namespace {

// Set once the process has begun to exit; guarded by SharedMutex().
bool exiting = false;

void CloseForExit() {
  std::lock_guard lock(SharedMutex());
  exiting = true;
}

}  // namespace

Result<Connection*> SharedConnectionLocked() {
  // libX11 frees its global locks in a destructor of its own when the process
  // exits (XFreeThreads, since 1.8); an Xlib call after that, such as the
  // error text of a request on a window that has gone, crashes on the freed
  // lock. Threads of ours may still inject input or look at a window then. A
  // handler registered after libX11 was loaded runs before its destructors: it
  // waits for the request under way and then refuses every later one.
  static std::once_flag registered;
  std::call_once(registered, [] { std::atexit(CloseForExit); });
  if (exiting) return Fail(Error("the program is exiting"));
  static std::unique_ptr<Connection>* shared = new std::unique_ptr<Connection>;
  if (*shared && (*shared)->Broken()) shared->reset();
  if (!*shared) {
    Result<std::unique_ptr<Connection>> opened = Connection::Open();
    if (!opened) return Fail(std::move(opened.error()));
    *shared = std::move(*opened);
  }
  // Nothing is selected on this connection, but every client is told of keymap
  // changes; taking those events keeps Xlib's keymap (and keycode lookups) current.
  Display* display = (*shared)->Get();
  while (XPending(display) > 0) {
    XEvent event;
    XNextEvent(display, &event);
    if (event.type == MappingNotify) XRefreshKeyboardMapping(&event.xmapping);
  }
  return shared->get();
}

}  // namespace internal
}  // namespace quorinth::desktop::x11
