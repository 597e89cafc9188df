#pragma once

// The limits every credential store backend checks before it touches the
// store, so that a too big entry fails the same way on every platform and
// leaves nothing behind.

#include <cstddef>
#include <string_view>

#include "core/error.h"
#include "platform/credential_store.h"

namespace quorinth::platform::detail {

// A service name of this many characters or more is refused.
inline constexpr std::size_t kMaxServiceChars = 512;

// Characters of UTF-8 text: every byte that does not continue a sequence.
inline std::size_t CountChars(std::string_view text) {
  std::size_t count = 0;
  for (unsigned char byte : text) {
    if ((byte & 0xC0U) != 0x80U) ++count;
  }
  return count;
}

inline Status CheckSetLimits(std::string_view service, std::string_view secret) {
  if (secret.size() > kMaxSecretBytes || CountChars(service) >= kMaxServiceChars) {
    return Fail(kSecretTooBig, std::string(kSecretTooBig.name));
  }
  return {};
}

}  // namespace quorinth::platform::detail
