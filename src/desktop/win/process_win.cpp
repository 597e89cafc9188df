// Processes on Windows: a process handle opened with the least access that
// answers our questions (PROCESS_QUERY_LIMITED_INFORMATION), which is granted for
// most processes of other users and of higher integrity too.
#include <fmt/format.h>

#include <string>

#include "core/wide_text.h"
#include "desktop/catalogue.h"
#include "desktop/win/system_error_win.h"
#include "desktop/win/win32.h"

namespace quorinth::desktop {
namespace {

HANDLE AsHandle(std::intptr_t native) {
  return reinterpret_cast<HANDLE>(native);
}

// The room QueryFullProcessImageNameW gets: the classic path limit. A longer
// path fails and leaves the executable unnamed.
constexpr DWORD kPathUnits = MAX_PATH;

}  // namespace

ProcessHandle::~ProcessHandle() {
  if (native_ >= 0) ::CloseHandle(AsHandle(native_));
}

ProcessHandle::ProcessHandle(ProcessHandle&& other) noexcept : native_(other.native_) {
  other.native_ = -1;
}

ProcessHandle& ProcessHandle::operator=(ProcessHandle&& other) noexcept {
  if (this != &other) {
    if (native_ >= 0) ::CloseHandle(AsHandle(native_));
    native_ = other.native_;
    other.native_ = -1;
  }
  return *this;
}

Result<ProcessHandle> ProcessHandle::Open(std::uint32_t pid) {
  const HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) {
    const DWORD code = ::GetLastError();
    return Fail(win::WindowsError(code, fmt::format("could not open process {}", pid)));
  }
  return ProcessHandle(reinterpret_cast<std::intptr_t>(process));
}

Result<std::string> GetProcessExe(const ProcessHandle& process) {
  wchar_t path[kPathUnits];
  DWORD size = kPathUnits;
  if (::QueryFullProcessImageNameW(AsHandle(process.Native()), 0, path, &size) == 0) {
    return Fail(win::LastError("could not read the process's executable path"));
  }
  return Narrow(std::wstring_view(path, size));
}

Result<bool> IsProcessElevated(const ProcessHandle& process) {
  HANDLE token = nullptr;
  if (::OpenProcessToken(AsHandle(process.Native()), TOKEN_QUERY, &token) == 0) {
    return Fail(win::LastError("could not open the process's token"));
  }
  // TOKEN_ELEVATION is one 32-bit value; anything but 1 reads as not elevated.
  DWORD elevation = 0;
  DWORD returned = 0;
  const BOOL read = ::GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &returned);
  const DWORD code = ::GetLastError();
  ::CloseHandle(token);
  if (read == 0) return Fail(win::WindowsError(code, "could not read the process's elevation"));
  return elevation == 1;
}

}  // namespace quorinth::desktop
