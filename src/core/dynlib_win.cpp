#include <windows.h>

#include <cstring>

#include "core/dynlib.h"
#include "core/wide_text.h"

namespace quorinth {

Result<std::filesystem::path> ExecutableDir() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return Fail(WindowsError(::GetLastError(), "could not find the executable"));
    // A full buffer may mean a cut name: try again with a bigger one.
    if (n < path.size()) {
      path.resize(n);
      return std::filesystem::path(path).parent_path();
    }
    path.resize(path.size() * 2);
  }
}

Result<DynamicLibrary> DynamicLibrary::Load(std::string_view name) {
  if (name.empty() || name.find_first_of("/\\:") != std::string_view::npos) {
    return Fail(Errorf("library name must be a plain file name: \"{}\"", name));
  }
  // The executable's folder, then System32: never the working directory nor
  // the PATH, where a planted DLL of the same name could be waiting.
  HMODULE handle = ::LoadLibraryExW(Widen(name).c_str(), nullptr,
                                    LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (handle == nullptr) return Fail(WindowsError(::GetLastError(), fmt::format("could not load {}", name)));
  return DynamicLibrary(handle);
}

DynamicLibrary& DynamicLibrary::operator=(DynamicLibrary&& other) noexcept {
  if (this != &other) {
    if (handle_ != nullptr) ::FreeLibrary(static_cast<HMODULE>(handle_));
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

DynamicLibrary::~DynamicLibrary() {
  if (handle_ != nullptr) ::FreeLibrary(static_cast<HMODULE>(handle_));
}

Result<void*> DynamicLibrary::Symbol(std::string_view name) const {
  const std::string plain(name);
  const FARPROC address = ::GetProcAddress(static_cast<HMODULE>(handle_), plain.c_str());
  if (address == nullptr) return Fail(Errorf("symbol {} not found", name));
  // A code address handed out as a plain pointer, as dlsym does.
  void* symbol = nullptr;
  static_assert(sizeof symbol == sizeof address);
  std::memcpy(&symbol, &address, sizeof symbol);
  return symbol;
}

}  // namespace quorinth
