#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "core/error.h"
#include "desktop/x11/xlib.h"

namespace quorinth::desktop::x11 {

// The process-wide Xlib error handler (installed with the first connection).
int HandleXError(Display* display, XErrorEvent* event);

// One Xlib connection of our own. Xlib's defaults end the process on a protocol
// error (a window that vanished between two requests) and on a lost server; a
// desktop host must survive both, so every connection opened here reports the
// first through ErrorTrap and the second through Broken().
class Connection {
 public:
  // Opens the display named by $DISPLAY.
  static Result<std::unique_ptr<Connection>> Open();
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  [[nodiscard]] Display* Get() const { return display_; }
  [[nodiscard]] Window Root() const { return DefaultRootWindow(display_); }
  // True once the server connection was lost; the connection is then useless.
  [[nodiscard]] bool Broken() const;

  // Interns an atom (cached by Xlib after the first round trip).
  Atom Intern(const char* name) const { return XInternAtom(display_, name, False); }

 private:
  explicit Connection(Display* display) : display_(display) {}
  static void OnIOError(Display* display, void* self);

  Display* display_;
  bool broken_ = false;  // written by Xlib's I/O error path on the thread using the connection
};

// Collects the protocol errors of one connection on the calling thread while it
// lives. Requests with replies also say "failed" by their return value; the trap
// is what tells requests without replies (XSelectInput, XSendEvent) apart.
class ErrorTrap {
 public:
  explicit ErrorTrap(Display* display);
  ~ErrorTrap();
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;

  // Waits until the server has handled every request so far and returns the
  // error code of the first one that failed since the trap was set (0: none).
  int Sync();
  [[nodiscard]] int FirstError() const { return firstError_; }

  // The server's text for an error code, for error values ("BadWindow (invalid Window parameter)").
  static std::string Describe(Display* display, int code);

 private:
  friend int HandleXError(Display* display, XErrorEvent* event);
  Display* display_;
  ErrorTrap* outer_;
  int firstError_ = 0;
};

// The process's shared connection for short requests (listing windows, input),
// opened on first use and replaced after the server connection was lost. Calls
// are serialised; `f` gets the connection and returns its own result.
template <typename F>
auto WithSharedConnection(F&& f) -> decltype(f(std::declval<Connection&>()));

namespace internal {
std::mutex& SharedMutex();
Result<Connection*> SharedConnectionLocked();
}  // namespace internal

template <typename F>
auto WithSharedConnection(F&& f) -> decltype(f(std::declval<Connection&>())) {
  std::lock_guard lock(internal::SharedMutex());
  Result<Connection*> connection = internal::SharedConnectionLocked();
  if (!connection) return Fail(std::move(connection.error()));
  return f(**connection);
}

}  // namespace quorinth::desktop::x11
