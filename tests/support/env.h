#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

namespace quorinth::testing {

// Sets or removes an environment variable of this process, and puts back what
// was there when the object goes. Not for tests whose other threads read the
// environment meanwhile.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str()); old != nullptr) old_ = old;
    Set(value);
  }
  ~ScopedEnv() { Set(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  // nullopt removes the variable; so does an empty value on Windows.
  void Set(const std::optional<std::string>& value) const {
#if defined(_WIN32)
    // The C runtime's own copy, which getenv and _wgetenv read; an empty value removes the variable.
    _putenv_s(name_.c_str(), value ? value->c_str() : "");
#else
    if (value) {
      setenv(name_.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
#endif
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace quorinth::testing
