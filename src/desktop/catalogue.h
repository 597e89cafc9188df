#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/error.h"
#include "desktop/window_info.h"

namespace quorinth::desktop {

// The result of finding a stored window again: the match (if any) and, always,
// the full list of current windows.
struct Reidentification {
  std::optional<WindowInfoExt> Match;
  std::vector<WindowInfoExt> Windows;
};

// The windows the viewer may choose from, in the platform's stacking order.
Result<std::vector<WindowInfoExt>> EnumerateWindowsExt();

// Finds a previously chosen window among the current ones.
Result<Reidentification> ReidentifyWindow(const WindowInfo& window);

// The matching rule of ReidentifyWindow over a given list; pure, for tests.
std::optional<WindowInfoExt> MatchWindow(const WindowInfo& stored, const std::vector<WindowInfoExt>& windows);

// Whether the process runs elevated (effective uid 0 on Linux).
Result<bool> IsPIDElevated(std::uint32_t pid);

// The client area's top-left corner in screen coordinates and its size.
struct ClientBounds {
  std::int32_t X = 0;
  std::int32_t Y = 0;
  std::int32_t Width = 0;
  std::int32_t Height = 0;
};
Result<ClientBounds> GetClientBounds(WindowHandle hwnd);
bool IsMinimized(WindowHandle hwnd);

// The catalogue as an object, so code that answers the viewer can be tested with a
// fake catalogue where the real windows are not the point.
class WindowCatalogue {
 public:
  virtual ~WindowCatalogue() = default;
  virtual Result<std::vector<WindowInfoExt>> EnumerateWindowsExt() = 0;
  virtual Result<Reidentification> ReidentifyWindow(const WindowInfo& window) = 0;
  virtual Result<bool> IsPIDElevated(std::uint32_t pid) = 0;
};

// The catalogue of the running system, backed by the functions above.
std::shared_ptr<WindowCatalogue> SystemWindowCatalogue();

}  // namespace quorinth::desktop
