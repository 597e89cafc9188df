#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace quorinth {

// A kind of error that callers branch on. Kinds compare by identity, so each one
// is a single object declared `inline constexpr` next to the code that returns it.
struct ErrorKind {
  std::string_view name;
};

// Kinds shared by every module.
inline constexpr ErrorKind kCancelled{"cancelled"};
inline constexpr ErrorKind kClosed{"closed"};
inline constexpr ErrorKind kTimeout{"timeout"};
inline constexpr ErrorKind kNotFound{"not found"};

// An error value: a message for people, an optional kind for code, and an
// optional cause. Wrapping keeps the cause reachable while the message reads
// "context: cause".
class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(const ErrorKind& kind, std::string message) : message_(std::move(message)), kind_(&kind) {}

  // The full text, including the text of every cause.
  [[nodiscard]] const std::string& Message() const { return message_; }
  [[nodiscard]] const ErrorKind* Kind() const { return kind_; }
  [[nodiscard]] const Error* Cause() const { return cause_.get(); }

  // True when this error or any of its causes has the given kind.
  [[nodiscard]] bool Is(const ErrorKind& kind) const;

  friend Error Wrap(Error cause, std::string_view context);

 private:
  std::string message_;
  const ErrorKind* kind_ = nullptr;
  std::shared_ptr<const Error> cause_;
};

// "context: cause", with the cause kept reachable.
[[nodiscard]] Error Wrap(Error cause, std::string_view context);

// Formats a message with fmt and makes an error of it.
template <typename... Args>
[[nodiscard]] Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...));
}

// An error from an errno value: "context: strerror text" (or just the text).
[[nodiscard]] Error SystemError(int errnum, std::string_view context = {});

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

[[nodiscard]] inline std::unexpected<Error> Fail(Error error) {
  return std::unexpected<Error>(std::move(error));
}
[[nodiscard]] inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
[[nodiscard]] inline std::unexpected<Error> Fail(const ErrorKind& kind, std::string message) {
  return std::unexpected<Error>(Error(kind, std::move(message)));
}

// Wraps the error of a failed result with context, or passes a success through.
template <typename T>
[[nodiscard]] Result<T> WrapResult(Result<T> result, std::string_view context) {
  if (result) return result;
  return std::unexpected<Error>(Wrap(std::move(result.error()), context));
}

}  // namespace quorinth

template <>
struct fmt::formatter<quorinth::Error> : fmt::formatter<std::string_view> {
  auto format(const quorinth::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Message(), ctx);
  }
};
