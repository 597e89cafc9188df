#include "core/error.h"

#include <cstring>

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
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  if (context.empty()) return Error(text);
  return Error(fmt::format("{}: {}", context, text));
}

}  // namespace quorinth
