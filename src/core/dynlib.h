#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"

namespace quorinth {

// The folder holding the running executable.
Result<std::filesystem::path> ExecutableDir();

// A shared library loaded by name from the fixed safe places only: the
// executable's own folder, then the system's library path. The working
// directory is never searched, so a planted file there cannot be picked up.
class DynamicLibrary {
 public:
  static Result<DynamicLibrary> Load(std::string_view name);

  DynamicLibrary(DynamicLibrary&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  DynamicLibrary& operator=(DynamicLibrary&& other) noexcept;
  DynamicLibrary(const DynamicLibrary&) = delete;
  DynamicLibrary& operator=(const DynamicLibrary&) = delete;
  ~DynamicLibrary();

  // The address of an exported symbol, or an error naming it.
  Result<void*> Symbol(std::string_view name) const;

 private:
  explicit DynamicLibrary(void* handle) : handle_(handle) {}
  void* handle_ = nullptr;
};

}  // namespace quorinth
