#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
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

// An open reference to one process, so that the questions below are asked of
// that process even if its id is reused meanwhile (on Linux its /proc entry).
class ProcessHandle {
 public:
  ProcessHandle() = default;
  ~ProcessHandle();
  ProcessHandle(ProcessHandle&& other) noexcept;
  ProcessHandle& operator=(ProcessHandle&& other) noexcept;

  [[nodiscard]] bool Valid() const { return native_ >= 0; }
  [[nodiscard]] std::intptr_t Native() const { return native_; }

  // Opens the process; fails when it does not exist or may not be looked at.
  static Result<ProcessHandle> Open(std::uint32_t pid);

 private:
  explicit ProcessHandle(std::intptr_t native) : native_(native) {}
  std::intptr_t native_ = -1;
};

// The full path of the process's executable; an error when it is not readable.
Result<std::string> GetProcessExe(const ProcessHandle& process);

// Whether the process runs elevated (effective uid 0 on Linux); an error when
// that is not readable.
Result<bool> IsProcessElevated(const ProcessHandle& process);

// IsProcessElevated of the process with this id.
Result<bool> IsPIDElevated(std::uint32_t pid);

// The client area's top-left corner in screen coordinates and its size. A window
// that cannot be seen (not mapped, iconified) has an empty client area.
struct ClientBounds {
  std::int32_t X = 0;
  std::int32_t Y = 0;
  std::int32_t Width = 0;
  std::int32_t Height = 0;
};
Result<ClientBounds> GetClientBounds(WindowHandle hwnd);
// Whether the window is iconified; a window that cannot be asked reads as not.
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
