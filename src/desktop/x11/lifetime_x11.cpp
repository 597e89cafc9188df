// The window lifetime watch on X11: a thread with its own X connection that has
// asked for the window's structure events and sleeps in poll() on that
// connection and on an eventfd, which the session's and the owner's stop
// callbacks write. No time-outs: it wakes only for an event or a stop.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <exception>
#include <memory>

#include "core/log.h"
#include "desktop/lifetime.h"
#include "desktop/x11/connection.h"
#include "desktop/x11/xlib.h"

namespace quorinth::desktop {
namespace {

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  [[nodiscard]] int Get() const { return fd_; }

 private:
  int fd_;
};

struct Wake {
  int fd;
  void operator()() const {
    const std::uint64_t one = 1;
    // The counter only needs to become non-zero; a full counter is already awake.
    [[maybe_unused]] const ssize_t n = ::write(fd, &one, sizeof one);
  }
};

struct Watch {
  WindowHandle hwnd = 0;
  std::stop_token session;
  std::function<void()> cancel;
  std::unique_ptr<x11::Connection> connection;  // null when the window was already gone
  std::unique_ptr<FileDescriptor> wake;

  // Runs on the watcher thread until the watch ends.
  void Run(const std::stop_token& owner) {
    std::stop_callback onSessionEnd(session, Wake{wake->Get()});
    std::stop_callback onOwnerStop(owner, Wake{wake->Get()});
    Display* display = connection ? connection->Get() : nullptr;
    for (;;) {
      while (display != nullptr && XPending(display) > 0) {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type == DestroyNotify && event.xdestroywindow.window == hwnd) {
          log::Printf("Window HWND=0x{:X} closed, stopping stream...\n", hwnd);
          cancel();
          return;
        }
      }
      if (connection && connection->Broken()) {
        // Without its X server the window is gone too; the stream cannot go on.
        log::Printf("Warning: lost the X connection watching window HWND=0x{:X}", hwnd);
        cancel();
        return;
      }
      if (session.stop_requested() || owner.stop_requested()) return;
      pollfd fds[2] = {{wake->Get(), POLLIN, 0}, {display != nullptr ? ConnectionNumber(display) : -1, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
        log::Printf("Warning: the watch of window HWND=0x{:X} failed: {}", hwnd, SystemError(errno, "poll"));
        cancel();
        return;
      }
      if ((fds[0].revents & POLLIN) != 0) return;  // only a stop writes the eventfd
    }
  }
};

}  // namespace

WindowWatch TieContextToWindowLifetime(std::stop_token session, std::function<void()> cancel, WindowHandle hwnd) {
  auto watch = std::make_unique<Watch>();
  watch->hwnd = hwnd;
  watch->session = std::move(session);
  watch->cancel = std::move(cancel);
  const int wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd < 0) {
    log::Printf("Warning: cannot watch window HWND=0x{:X}: {}", hwnd, SystemError(errno, "eventfd"));
    return {};
  }
  watch->wake = std::make_unique<FileDescriptor>(wakeFd);
  Result<std::unique_ptr<x11::Connection>> connection = x11::Connection::Open();
  if (!connection) {
    // The stream then runs without the watch, as it would without a display to watch.
    log::Printf("Warning: cannot watch window HWND=0x{:X}: {}", hwnd, connection.error());
    return {};
  }
  {
    // Ask first, then check the window exists: if it still exists after the
    // request, the request reached it and its destruction will be reported.
    Display* display = (*connection)->Get();
    x11::ErrorTrap trap(display);
    XSelectInput(display, static_cast<Window>(hwnd), StructureNotifyMask);
    XWindowAttributes attributes{};
    const bool exists = XGetWindowAttributes(display, static_cast<Window>(hwnd), &attributes) != 0;
    if (trap.Sync() == 0 && exists) watch->connection = std::move(*connection);
  }
  return WindowWatch(std::jthread([watch = std::move(watch)](std::stop_token owner) {
    try {
      watch->Run(owner);
    } catch (const std::exception& e) {
      log::Printf("Warning: the watch of window HWND=0x{:X} failed: {}", watch->hwnd, e.what());
    }
  }));
}

}  // namespace quorinth::desktop
