#pragma once

#include <functional>
#include <memory>
#include <stop_token>
#include <thread>

#include "core/context.h"
#include "desktop/window_info.h"

namespace quorinth::desktop {

// A watch on one window's lifetime, run by a thread of its own. The watch ends
// when the window is destroyed (it then logs one line and cancels the session),
// when the session ends (quietly), or when this object is destroyed (quietly,
// without touching the session; the destructor joins the thread). Keep it for as
// long as the stream runs.
class WindowWatch {
 public:
  WindowWatch() = default;
  // `wakers` is a backend's own (it may be empty): what wakes the watcher thread
  // when the session or the owner stops it. It is released after the thread has
  // been joined, on the owner's thread.
  explicit WindowWatch(std::jthread thread, std::shared_ptr<void> wakers = nullptr)
      : wakers_(std::move(wakers)), thread_(std::move(thread)) {}
  WindowWatch(WindowWatch&&) noexcept = default;
  WindowWatch& operator=(WindowWatch&& other) noexcept {
    if (this != &other) {
      End();
      wakers_ = std::move(other.wakers_);
      thread_ = std::move(other.thread_);
    }
    return *this;
  }
  WindowWatch(const WindowWatch&) = delete;
  WindowWatch& operator=(const WindowWatch&) = delete;
  ~WindowWatch() { End(); }

  // Whether a watcher thread was started (false when the X server could not be reached).
  [[nodiscard]] bool Started() const { return thread_.joinable(); }
  // Waits until the watch has ended on its own (window destroyed or session ended).
  void Join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  void End() {
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
    wakers_.reset();
  }

  std::shared_ptr<void> wakers_;
  std::jthread thread_;
};

// Ties the session to the window: when the window is destroyed the session is
// cancelled. The watch is in place when this returns, so a window closed right
// afterwards is noticed; a window that is already gone leaves a watch that waits
// for the session's end.
[[nodiscard]] WindowWatch TieContextToWindowLifetime(std::stop_token session, std::function<void()> cancel,
                                                     WindowHandle hwnd);
[[nodiscard]] WindowWatch TieContextToWindowLifetime(ContextPtr session, WindowHandle hwnd);

}  // namespace quorinth::desktop
