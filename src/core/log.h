#pragma once

#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace quorinth::log {

// Writes one line "YYYY/MM/DD HH:MM:SS message" in local time, with exactly one
// line break at its end. Thread-safe; standard error until redirected.
void Print(std::string_view message);

template <typename... Args>
void Printf(fmt::format_string<Args...> format, Args&&... args) {
  Print(fmt::format(format, std::forward<Args>(args)...));
}

// Adds a secret (a token, a code) that no line may show: every later line has
// each occurrence replaced by "[redacted]". Whoever receives a secret registers
// it at once, before it can reach any connection, so a line that prints outside
// text (a server's error, a received packet) cannot leak it. Empty secrets are
// ignored; a secret stays registered for the life of the process.
void AddSecret(std::string_view secret);

// `text` with every registered secret masked, for text that leaves the process
// by other ways than the log (an error shown to the user).
std::string Redact(std::string_view text);

// Sends every later line to `file` (owned by the caller, kept open for the rest
// of the process), or back to standard error with nullptr.
void SetOutput(std::FILE* file);

// The line as it is written, without the time stamp: exposed for tests.
std::string FormatLine(std::string_view message, std::time_t when);

// Collects the messages logged while it lives (in addition to the normal
// output), so tests can check or wait for a line without sleeping.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  // Messages without time stamp or line break.
  [[nodiscard]] std::vector<std::string> Lines() const;
  [[nodiscard]] bool Contains(std::string_view needle) const;
  [[nodiscard]] std::size_t Count(std::string_view needle) const;
  // Waits until a message containing `needle` has been logged; false when the
  // token was cancelled first.
  bool WaitFor(std::string_view needle, std::stop_token token = {}) const;

  void Add(std::string_view message);

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  std::vector<std::string> lines_;
};

}  // namespace quorinth::log
