#include "desktop/win/system_error_win.h"

#include <string>

#include "desktop/win/wide_win.h"
#include "desktop/win/win32.h"

namespace quorinth::desktop::win {

Error WindowsError(unsigned long code, std::string_view context) {
  wchar_t* buffer = nullptr;
  const DWORD length =
      ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text = length != 0 ? Utf8FromWide(std::wstring_view(buffer, length)) : std::string();
  if (buffer != nullptr) ::LocalFree(buffer);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  if (text.empty()) text = "unknown error";
  if (context.empty()) return Errorf("{} (error {})", text, code);
  return Errorf("{}: {} (error {})", context, text, code);
}

Error LastError(std::string_view context) {
  return WindowsError(::GetLastError(), context);
}

}  // namespace quorinth::desktop::win
