// The URL scheme's registration under HKEY_CURRENT_USER\Software\Classes,
// which Windows merges into HKEY_CLASSES_ROOT for this user: no elevation
// needed, and other users keep their own handler.

#include <windows.h>

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/wide_text.h"
#include "platform/url_scheme.h"

namespace quorinth::platform {
namespace {

// Owns one open registry key and closes it when the Key goes; Put lends RegCreateKeyExW the slot
// to fill, and the Key can be neither copied nor moved.
class Key {
 public:
  Key() = default;
  ~Key() {
    if (key_ != nullptr) ::RegCloseKey(key_);
  }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  [[nodiscard]] HKEY Get() const { return key_; }
  HKEY* Put() { return &key_; }

 private:
  HKEY key_ = nullptr;
};

// A letter first, then only letters, digits, '+', '-' or '.': "quorinth" passes, while "1app", "my
// app" and an empty name fail. No backslash can get through, so the name stays one key directly
// under Software\Classes.
bool IsSchemeName(std::string_view scheme) {
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (scheme.empty() || !letter(scheme.front())) return false;
  for (char c : scheme) {
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

// The path is relative to HKEY_CURRENT_USER. Widening each char on its own is exact here, because
// IsSchemeName lets only ASCII through.
Result<std::wstring> ClassKey(std::string_view scheme) {
  if (!IsSchemeName(scheme)) return Fail(Errorf("\"{}\" is not a URL scheme name", scheme));
  return L"Software\\Classes\\" + std::wstring(scheme.begin(), scheme.end());
}

Status SetString(HKEY key, const wchar_t* name, const std::wstring& value, std::string_view what) {
  // The size counts the terminating null that REG_SZ stores: L"ab" is 3 wide chars, so 6 bytes.
  const auto bytes = static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t));
  const LSTATUS status =
      ::RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()), bytes);
  if (status != ERROR_SUCCESS) return Fail(WindowsError(static_cast<DWORD>(status), what));
  return {};
}

// C:\App\q.exe becomes "C:\App\q.exe" "%1". Windows puts the URL in place of %1, and the quotes
// keep a path with spaces, and the URL, as one argument each.
std::wstring CommandFor(const std::filesystem::path& executable) {
  return L"\"" + executable.native() + L"\" \"%1\"";
}

}  // namespace

// This is the same text RegisterURLScheme writes, narrowed, so it can be compared with what
// URLSchemeCommand reads back.
std::string URLSchemeCommandFor(const std::filesystem::path& executable) {
  return Narrow(CommandFor(executable));
}

Status RegisterURLScheme(std::string_view scheme, std::string_view description,
                         const std::filesystem::path& executable) {
  auto classKey = ClassKey(scheme);
  if (!classKey) return Fail(std::move(classKey.error()));
  // A relative path would start whatever the browser's working folder holds;
  // a quote inside it would end the quoted path early.
  if (!executable.is_absolute() || executable.native().find(L'"') != std::wstring::npos) {
    return Fail(Errorf("\"{}\" is not an absolute path to an executable", Narrow(executable.native())));
  }
  const std::wstring descriptionText = Widen(description);
  const std::wstring command = CommandFor(executable);

  // RegCreateKeyExW also opens a key that already exists, so registering again overwrites its
  // values in place.
  Key schemeKey;
  LSTATUS status = ::RegCreateKeyExW(HKEY_CURRENT_USER, classKey->c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                     KEY_SET_VALUE | KEY_CREATE_SUB_KEY, nullptr, schemeKey.Put(), nullptr);
  if (status != ERROR_SUCCESS) {
    return Fail(WindowsError(static_cast<DWORD>(status), "could not create the URL scheme's key"));
  }
  // A null value name writes the key's default value, which holds the description.
  if (auto st = SetString(schemeKey.Get(), nullptr, descriptionText, "could not describe the URL scheme"); !st) {
    return st;
  }
  // Its presence, empty, is what makes the class a URL scheme.
  if (auto st = SetString(schemeKey.Get(), L"URL Protocol", L"", "could not mark the key as a URL scheme"); !st) {
    return st;
  }
  Key commandKey;
  // One call creates shell, open and command together, as nested keys under the scheme's key.
  status = ::RegCreateKeyExW(schemeKey.Get(), L"shell\\open\\command", 0, nullptr, REG_OPTION_NON_VOLATILE,
                             KEY_SET_VALUE, nullptr, commandKey.Put(), nullptr);
  if (status != ERROR_SUCCESS) {
    return Fail(WindowsError(static_cast<DWORD>(status), "could not create the URL scheme's command key"));
  }
  return SetString(commandKey.Get(), nullptr, command, "could not write the URL scheme's command");
}

Result<std::string> URLSchemeCommand(std::string_view scheme) {
  auto classKey = ClassKey(scheme);
  if (!classKey) return Fail(std::move(classKey.error()));
  const std::wstring path = *classKey + L"\\shell\\open\\command";
  DWORD bytes = 0;
  // With no buffer, the first call only reports the value's size in bytes.
  LSTATUS status = ::RegGetValueW(HKEY_CURRENT_USER, path.c_str(), nullptr, RRF_RT_REG_SZ, nullptr, nullptr, &bytes);
  std::wstring value;
  if (status == ERROR_SUCCESS) {
    // The buffer gets one wide char more than reported: 6 bytes become 4 wide chars, so the second
    // call is offered 8 bytes.
    value.resize(bytes / sizeof(wchar_t) + 1);
    bytes = static_cast<DWORD>(value.size() * sizeof(wchar_t));
    status = ::RegGetValueW(HKEY_CURRENT_USER, path.c_str(), nullptr, RRF_RT_REG_SZ, nullptr, value.data(), &bytes);
  }
  // A missing key or a missing value both give kNotFound, so callers can tell "not registered"
  // apart from a failed read.
  if (status == ERROR_FILE_NOT_FOUND) return Fail(kNotFound, fmt::format("the URL scheme \"{}\" is not registered", scheme));
  if (status != ERROR_SUCCESS) {
    return Fail(WindowsError(static_cast<DWORD>(status), "could not read the URL scheme's command"));
  }
  // The count includes the terminating null.
  value.resize(bytes / sizeof(wchar_t));
  while (!value.empty() && value.back() == L'\0') value.pop_back();
  return Narrow(value);
}

Status UnregisterURLScheme(std::string_view scheme) {
  auto classKey = ClassKey(scheme);
  if (!classKey) return Fail(std::move(classKey.error()));
  // RegDeleteTreeW removes the scheme's key with every subkey, command included. A second
  // unregister finds nothing and reports kNotFound.
  const LSTATUS status = ::RegDeleteTreeW(HKEY_CURRENT_USER, classKey->c_str());
  if (status == ERROR_FILE_NOT_FOUND) return Fail(kNotFound, fmt::format("the URL scheme \"{}\" is not registered", scheme));
  if (status != ERROR_SUCCESS) {
    return Fail(WindowsError(static_cast<DWORD>(status), "could not remove the URL scheme"));
  }
  return {};
}

}  // namespace quorinth::platform
