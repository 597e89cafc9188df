// Windows known folders with the environment fallbacks the XDG rules expect.
// windows.h first: the other two need its types and macros.
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "platform/known_folders.h"

namespace quorinth::platform {
namespace {

std::filesystem::path UserProfile() {
  if (const wchar_t* v = _wgetenv(L"USERPROFILE"); v != nullptr && *v != L'\0') return v;
  return L"C:\\";
}

// A leading %USERPROFILE% in a path variable stands for the profile folder.
std::filesystem::path ExpandProfile(std::wstring value) {
  const std::wstring marker = L"%USERPROFILE%";
  if (value.rfind(marker, 0) == 0) value = UserProfile().wstring() + value.substr(marker.size());
  return value;
}

std::filesystem::path Known(REFKNOWNFOLDERID id, const wchar_t* envFallback, const std::filesystem::path& last) {
  PWSTR path = nullptr;
  if (SUCCEEDED(SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &path)) && path != nullptr) {
    std::filesystem::path out(path);
    CoTaskMemFree(path);
    return out;
  }
  CoTaskMemFree(path);
  if (const wchar_t* v = _wgetenv(envFallback); v != nullptr && *v != L'\0') return v;
  return last;
}

std::filesystem::path LocalAppData() {
  return Known(FOLDERID_LocalAppData, L"LOCALAPPDATA", UserProfile() / L"AppData" / L"Local");
}

std::filesystem::path AbsoluteFromEnv(const wchar_t* name, const std::filesystem::path& fallback) {
  if (const wchar_t* v = _wgetenv(name); v != nullptr) {
    auto p = ExpandProfile(v);
    if (p.is_absolute()) return p;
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
  if (const wchar_t* v = _wgetenv(L"XDG_CONFIG_DIRS"); v != nullptr) {
    std::wstring list(v);
    std::size_t start = 0;
    while (start <= list.size()) {
      std::size_t end = list.find(L';', start);
      if (end == std::wstring::npos) end = list.size();
      auto entry = ExpandProfile(list.substr(start, end - start));
      if (entry.is_absolute() && std::find(dirs.begin(), dirs.end(), entry) == dirs.end()) dirs.push_back(entry);
      start = end + 1;
    }
  }
  if (dirs.empty()) {
    std::filesystem::path programData;
    if (const wchar_t* v = _wgetenv(L"ProgramData"); v != nullptr && *v != L'\0')
      programData = v;
    else if (const wchar_t* a = _wgetenv(L"ALLUSERSPROFILE"); a != nullptr && *a != L'\0')
      programData = a;
    else
      programData = L"C:\\ProgramData";
    dirs.push_back(Known(FOLDERID_ProgramData, L"ProgramData", programData));
    dirs.push_back(Known(FOLDERID_RoamingAppData, L"APPDATA", UserProfile() / L"AppData" / L"Roaming"));
  }
  return dirs;
}

}  // namespace quorinth::platform
