#include "core/error.h"

#include <system_error>

namespace quorinth {

bool Error::Is(const ErrorKind& kind) const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    if (e->kind_ == &kind) return true;
  }
  return false;
}

Error Wrap(Error cause, std::string_view context) {
  Error wrapped(fmt::format("{}: {}", context, cause.message_));
  wrapped.cause_ = std::make_shared<const Error>(std::move(cause));
  return wrapped;
}

Error SystemError(int errnum, std::string_view context) {
  // The C library's own text for the code, taken in a thread-safe way.
  const std::string text = std::generic_category().message(errnum);
  if (context.empty()) return Error(text);
  return Error(fmt::format("{}: {}", context, text));
}

}  // namespace quorinth
