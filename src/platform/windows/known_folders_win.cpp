// Windows known folders with the environment fallbacks the XDG rules expect.
#include <windows.h>
// After windows.h, whose types and macros they use.
#include <knownfolders.h>
#include <shlobj.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>

#include "platform/known_folders.h"

namespace quorinth::platform {
namespace {

// A variable's value; nothing when it is unset or empty.
std::optional<std::wstring> Env(const wchar_t* name) {
  const wchar_t* value = _wgetenv(name);
  if (value == nullptr || *value == L'\0') return std::nullopt;
  return std::wstring(value);
}

std::optional<std::filesystem::path> KnownFolder(REFKNOWNFOLDERID id) {
  PWSTR path = nullptr;
  const HRESULT result = ::SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &path);
  std::optional<std::filesystem::path> found;
  if (SUCCEEDED(result) && path != nullptr && *path != L'\0') found = std::filesystem::path(path);
  // Freed on failure too: the call may have allocated.
  ::CoTaskMemFree(path);
  return found;
}

// The known folder; else the variable; else the last resort.
std::filesystem::path Known(REFKNOWNFOLDERID id, const wchar_t* variable, const std::filesystem::path& last) {
  if (auto folder = KnownFolder(id)) return *folder;
  if (auto value = Env(variable)) return *value;
  return last;
}

std::filesystem::path UserProfile() {
  if (auto value = Env(L"USERPROFILE")) return *value;
  if (auto folder = KnownFolder(FOLDERID_Profile)) return *folder;
  return L"C:\\";
}

// A leading %USERPROFILE% in a path variable stands for the profile folder.
std::filesystem::path ExpandProfile(std::wstring value) {
  constexpr std::wstring_view kMarker = L"%USERPROFILE%";
  if (value.starts_with(kMarker)) value = UserProfile().wstring() + value.substr(kMarker.size());
  return value;
}

std::filesystem::path LocalAppData() {
  return Known(FOLDERID_LocalAppData, L"LOCALAPPDATA", UserProfile() / L"AppData" / L"Local");
}

std::filesystem::path ProgramData() {
  std::filesystem::path last = Env(L"ALLUSERSPROFILE").value_or(Env(L"SystemDrive").value_or(L"C:") + L"\\ProgramData");
  return Known(FOLDERID_ProgramData, L"ProgramData", last);
}

std::filesystem::path RoamingAppData() {
  return Known(FOLDERID_RoamingAppData, L"APPDATA", UserProfile() / L"AppData" / L"Roaming");
}

std::filesystem::path AbsoluteFromEnv(const wchar_t* name, const std::filesystem::path& fallback) {
  if (auto value = Env(name)) {
    auto path = ExpandProfile(*value);
    if (path.is_absolute()) return path;
  }
  return fallback;
}

}  // namespace

char PathListSeparator() {
  return ';';
}

std::filesystem::path ConfigHome() {
  return AbsoluteFromEnv(L"XDG_CONFIG_HOME", LocalAppData());
}

std::filesystem::path DataHome() {
  return AbsoluteFromEnv(L"XDG_DATA_HOME", LocalAppData());
}

std::vector<std::filesystem::path> ConfigDirs() {
  std::vector<std::filesystem::path> dirs;
  if (auto list = Env(L"XDG_CONFIG_DIRS")) {
    std::size_t start = 0;
    while (start <= list->size()) {
      std::size_t end = list->find(L';', start);
      if (end == std::wstring::npos) end = list->size();
      auto entry = ExpandProfile(list->substr(start, end - start));
      if (entry.is_absolute() && std::find(dirs.begin(), dirs.end(), entry) == dirs.end()) dirs.push_back(entry);
      start = end + 1;
    }
  }
  if (dirs.empty()) {
    dirs.push_back(ProgramData());
    dirs.push_back(RoamingAppData());
  }
  return dirs;
}

}  // namespace quorinth::platform
