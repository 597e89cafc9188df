#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace quorinth::platform {

// The desktop's secret store (the Secret Service on Linux, Credential Manager
// on Windows), one secret per service and account.

// Reading or deleting an entry that does not exist fails with this kind; its
// text is "secret not found in keyring".
inline constexpr ErrorKind kSecretNotFound{"secret not found in keyring"};
// A secret longer than kMaxSecretBytes, or a service name of 512 characters or
// more: "data passed to Set was too big".
inline constexpr ErrorKind kSecretTooBig{"data passed to Set was too big"};
inline constexpr std::size_t kMaxSecretBytes = 2560;

// Writes the secret, replacing any earlier one of the same service and account.
Status SetSecret(std::string_view service, std::string_view account, std::string_view secret);
Result<std::string> GetSecret(std::string_view service, std::string_view account);
Status DeleteSecret(std::string_view service, std::string_view account);

}  // namespace quorinth::platform
