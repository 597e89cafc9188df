#include "desktop/win/system_error_win.h"

#include <string>

#include "core/wide_text.h"
#include "desktop/win/win32.h"

namespace quorinth::desktop::win {

Error WindowsError(unsigned long code, std::string_view context) {
  std::string text = WindowsMessage(code);
  if (text.empty()) text = "unknown error";
  if (context.empty()) return Errorf("{} (error {})", text, code);
  return Errorf("{}: {} (error {})", context, text, code);
}

Error LastError(std::string_view context) {
  return WindowsError(::GetLastError(), context);
}

}  // namespace quorinth::desktop::win
