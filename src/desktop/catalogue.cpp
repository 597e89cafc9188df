#include "desktop/catalogue.h"

namespace quorinth::desktop {

std::optional<WindowInfoExt> MatchWindow(const WindowInfo& stored, const std::vector<WindowInfoExt>& windows) {
  // The first exact or exe+title match wins, in list order, even over an exact
  // match further down: a restarted program usually keeps its title, while its
  // old handle may by chance belong to a newer window of the same program.
  const WindowInfoExt* candidate = nullptr;
  int candidates = 0;
  for (const WindowInfoExt& window : windows) {
    if (window.HWND == stored.HWND && window.PID == stored.PID && window.ExePath == stored.ExePath) return window;
    if (window.ExePath == stored.ExePath && window.Title == stored.Title) return window;
    if (window.ExePath == stored.ExePath) {
      candidate = &window;
      ++candidates;
    }
  }
  if (candidates == 1) return *candidate;
  return std::nullopt;
}

Result<Reidentification> ReidentifyWindow(const WindowInfo& window) {
  Result<std::vector<WindowInfoExt>> windows = EnumerateWindowsExt();
  if (!windows) return Fail(std::move(windows.error()));
  Reidentification result;
  result.Match = MatchWindow(window, *windows);
  result.Windows = std::move(*windows);
  return result;
}

Result<bool> IsPIDElevated(std::uint32_t pid) {
  Result<ProcessHandle> process = ProcessHandle::Open(pid);
  if (!process) return Fail(std::move(process.error()));
  return IsProcessElevated(*process);
}

namespace {

class SystemCatalogue final : public WindowCatalogue {
 public:
  Result<std::vector<WindowInfoExt>> EnumerateWindowsExt() override { return desktop::EnumerateWindowsExt(); }
  Result<Reidentification> ReidentifyWindow(const WindowInfo& window) override {
    return desktop::ReidentifyWindow(window);
  }
  Result<bool> IsPIDElevated(std::uint32_t pid) override { return desktop::IsPIDElevated(pid); }
};

}  // namespace

std::shared_ptr<WindowCatalogue> SystemWindowCatalogue() {
  static const std::shared_ptr<WindowCatalogue> catalogue = std::make_shared<SystemCatalogue>();
  return catalogue;
}

}  // namespace quorinth::desktop
