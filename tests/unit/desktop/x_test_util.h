#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "desktop/x11/xlib.h"

namespace quorinth::desktop::testing {

// The test's own view of the X server, to check what the code under test did.
class XView {
 public:
  XView() : display_(XOpenDisplay(nullptr)) {}
  ~XView() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  XView(const XView&) = delete;
  XView& operator=(const XView&) = delete;

  [[nodiscard]] Display* Get() const { return display_; }

  // Where the pointer is, in screen coordinates.
  std::pair<int, int> Pointer() const {
    Window root = None;
    Window child = None;
    int x = 0, y = 0, wx = 0, wy = 0;
    unsigned int mask = 0;
    XQueryPointer(display_, DefaultRootWindow(display_), &root, &child, &x, &y, &wx, &wy, &mask);
    return {x, y};
  }

  void WarpPointer(int x, int y) const {
    XWarpPointer(display_, None, DefaultRootWindow(display_), 0, 0, 0, 0, x, y);
    XSync(display_, False);
  }

  [[nodiscard]] std::uint64_t Focus() const {
    Window focus = None;
    int revert = 0;
    XGetInputFocus(display_, &focus, &revert);
    return focus;
  }

  [[nodiscard]] bool Viewable(std::uint64_t window) const {
    XWindowAttributes attributes{};
    return XGetWindowAttributes(display_, static_cast<Window>(window), &attributes) != 0 &&
           attributes.map_state == IsViewable;
  }

  // The id of a window that existed and is gone. It stays unused while this
  // connection lives, where a departed client's ids go to the next client (and
  // tests may run in parallel on one server).
  [[nodiscard]] std::uint64_t GoneWindow() const {
    const Window window = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 10, 10, 0, 0, 0);
    XDestroyWindow(display_, window);
    XSync(display_, False);
    return window;
  }

  // Sets or (with an empty list) removes a property of format 32 on a window.
  void SetProperty32(std::uint64_t window, const char* name, Atom type,
                     const std::vector<unsigned long>& values) const {
    const Atom property = XInternAtom(display_, name, False);
    if (values.empty()) {
      XDeleteProperty(display_, static_cast<Window>(window), property);
    } else {
      std::vector<long> data(values.begin(), values.end());
      XChangeProperty(display_, static_cast<Window>(window), property, type, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
    }
    XSync(display_, False);
  }

  [[nodiscard]] std::uint64_t Root() const { return DefaultRootWindow(display_); }

  // Marks a window iconified the way a window manager does (ICCCM WM_STATE).
  void SetIconic(std::uint64_t window) const {
    const Atom wmState = XInternAtom(display_, "WM_STATE", False);
    const long state[2] = {3 /* IconicState */, None};
    XChangeProperty(display_, static_cast<Window>(window), wmState, wmState, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(state), 2);
    XSync(display_, False);
  }

 private:
  Display* display_;
};

// Desktop tests need an X server; the test command starts one (scripts/with-desktop).
#define QUORINTH_REQUIRE_DISPLAY()                                         \
  do {                                                                     \
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no X display"; \
  } while (false)

}  // namespace quorinth::desktop::testing
