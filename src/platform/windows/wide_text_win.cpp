/*
 * Converts between UTF-8 and the Windows API's UTF-16, and turns Win32 or HRESULT codes into
 * readable errors. Each conversion calls the API twice, first to size the buffer and then to fill
 * it.
 */
#include "platform/windows/wide_text.h"

#include <windows.h>

#include <fmt/format.h>

namespace quorinth::platform::win {

std::optional<std::wstring> Widen(std::string_view text) {
  std::wstring wide;
  // Empty input returns early, because the API reports a zero length as failure.
  if (text.empty()) return wide;
  const int size =
      ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), nullptr, 0);
  // With MB_ERR_INVALID_CHARS, any invalid UTF-8 sequence makes the call return 0, which becomes
  // nullopt.
  if (size <= 0) return std::nullopt;
  wide.resize(static_cast<std::size_t>(size));
  if (::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), wide.data(),
                            size) != size) {
    return std::nullopt;
  }
  return wide;
}

std::string Narrow(std::wstring_view text) {
  if (text.empty()) return {};
  const int size =
      ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  if (size <= 0) return {};
  std::string narrow(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), narrow.data(), size, nullptr, nullptr);
  return narrow;
}

std::string SystemText(std::uint32_t code) {
  wchar_t* buffer = nullptr;
  // ALLOCATE_BUFFER makes the system allocate the text and store its address through `buffer`,
  // hence the cast; it is freed with LocalFree below.
  const DWORD length =
      ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text = length != 0 && buffer != nullptr ? Narrow(std::wstring_view(buffer, length)) : std::string();
  if (buffer != nullptr) ::LocalFree(buffer);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  // Codes the system has no wording for give, for example, "Windows error 0x0000ABCD", padded to
  // eight hex digits.
  if (text.empty()) text = fmt::format("Windows error 0x{:08X}", code);
  return text;
}

Error SystemError(std::uint32_t code, std::string_view context) {
  if (context.empty()) return Error(SystemText(code));
  return Error(fmt::format("{}: {}", context, SystemText(code)));
}

}  // namespace quorinth::platform::win
