/*
 * Loads shared libraries on Linux with dlopen, first from the executable's folder found through
 * /proc/self/exe, then by plain name, and hands out symbol addresses through dlsym. Each
 * DynamicLibrary owns one handle, which dlclose releases when the object is destroyed or
 * overwritten by a move.
 */
#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "core/dynlib.h"

namespace quorinth {

Result<std::filesystem::path> ExecutableDir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Fail(Errorf("could not find the executable: {}", ec.message()));
  return exe.parent_path();
}

Result<DynamicLibrary> DynamicLibrary::Load(std::string_view name) {
  // A slash would make dlopen treat the name as a path and skip both search steps below, so any
  // name containing one is refused.
  if (name.empty() || name.find('/') != std::string_view::npos) {
    return Fail(Errorf("library name must be a plain file name: \"{}\"", name));
  }
  // Holds the latest dlerror text, so when both attempts fail the message shows the plain-name
  // failure.
  std::string lastError;
  if (auto dir = ExecutableDir()) {
    const auto local = (*dir / std::string(name)).string();
    if (void* handle = dlopen(local.c_str(), RTLD_NOW | RTLD_LOCAL)) return DynamicLibrary(handle);
    if (const char* err = dlerror()) lastError = err;
  }
  // A plain name makes dlopen search only the configured system locations
  // (LD_LIBRARY_PATH, the ld.so cache, the default folders), never the cwd.
  const std::string plain(name);
  if (void* handle = dlopen(plain.c_str(), RTLD_NOW | RTLD_LOCAL)) return DynamicLibrary(handle);
  if (const char* err = dlerror()) lastError = err;
  return Fail(Errorf("could not load {}: {}", name, lastError));
}

DynamicLibrary& DynamicLibrary::operator=(DynamicLibrary&& other) noexcept {
  if (this != &other) {
    if (handle_ != nullptr) dlclose(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

DynamicLibrary::~DynamicLibrary() {
  if (handle_ != nullptr) dlclose(handle_);
}

Result<void*> DynamicLibrary::Symbol(std::string_view name) const {
  const std::string plain(name);
  // Clears any error text left by an earlier dl call before the lookup.
  dlerror();
  void* address = dlsym(handle_, plain.c_str());
  if (address == nullptr) return Fail(Errorf("symbol {} not found", name));
  return address;
}

}  // namespace quorinth
