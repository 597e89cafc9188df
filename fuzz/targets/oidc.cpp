// The identity provider's answers as the client reads them: the discovery
// document, the token endpoint's answer, the user-info answer with the Profile
// the program makes of it, and the JSON Web Key Set, with a signature check
// against each key it yields.
//
// Input: the first line names the answer: "discovery", "keys", "userinfo" or
// "token STATUS" with the HTTP status line (e.g. "token 400 Bad Request"); the
// rest is the body as received.
//
// Properties: no error text holds what a request carried (the code, the PKCE
// verifier, the refresh token, the access token a user-info request sends),
// which the client registers as secrets before sending, as this target does at
// start; a token answer that reads has an access token and an expiry that is
// unset or within 2^31 s from now; user info and the Profile decoded from it
// name the same subject, and the Profile written out decodes to itself; a
// usable key is RSA of 2048 bits or more or EC on the curve it names (P-256,
// P-384), and an unusable one says why.

#include <openssl/evp.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <limits>
#include <string>

#include "app/app.h"
#include "authenticator/jose.h"
#include "authenticator/responses.h"
#include "common.h"
#include "core/json.h"
#include "core/log.h"

namespace quorinth::fuzz {
namespace {

namespace auth = authenticator::detail;

// Shaped like the real ones: base64url of random bytes.
constexpr std::string_view kRequestSecrets[] = {
    "Xq3vJ8dK2mTzR5wYbN7cPf0hLs4uGe1aDi9oVk6jWt",  // authorization code
    "c7N1uQx9ZkR2bTm5vLw8pYs3hJd0gFa6eCi4oHn7Kq",  // PKCE verifier
    "rt.Mz4kPq8vXw2nBc6yLd0sTf5hRj3gUa9eKo1iVm7",  // refresh token
    "at.Hs2pWq7cNx5vLk9bTz3mRd8yFj0gQa4eUo6iBn1",  // access token of a user-info request
};

// `secrets`: the request carried secrets (the key set and discovery requests
// carry none).
void CheckError(const Error& error, std::string_view what, bool secrets) {
  const std::string text = error.Message();
  FUZZ_CHECK(!text.empty(), "{} refused without a reason", what);
  if (!secrets) return;
  for (const auto secret : kRequestSecrets) {
    FUZZ_CHECK(text.find(secret) == std::string::npos, "{} error holds a request secret: {}", what, text);
  }
}

void TokenAnswer(std::string_view statusLine, std::string_view body) {
  long status = 0;
  std::from_chars(statusLine.data(), statusLine.data() + statusLine.size(), status);
  const auto now = std::chrono::system_clock::now();
  auto token = auth::ParseTokenResponse(status, statusLine, body, now);
  if (!token) return CheckError(token.error(), "token answer", true);
  FUZZ_CHECK(!token->AccessToken.empty(), "a token answer without access token read");
  const auto longest = now + std::chrono::seconds(std::numeric_limits<std::int32_t>::max());
  FUZZ_CHECK(
      token->Expiry == std::chrono::system_clock::time_point{} || (token->Expiry >= now && token->Expiry <= longest),
      "expiry outside the coming 2^31 s from {}", body);
}

void UserInfo(std::string_view body) {
  auto info = auth::ParseUserInfo(body);
  if (!info) return CheckError(info.error(), "user info", true);
  auto profile = app::DecodeProfile(info->Claims);
  if (!profile) return;
  FUZZ_CHECK(profile->Sub == info->Subject, "user info names {:?}, its Profile {:?}", info->Subject, profile->Sub);
  const std::string written = json::Encode(*profile);
  auto again = app::DecodeProfile(written);
  FUZZ_CHECK(again && *again == *profile, "the Profile written as {} does not decode to itself", written);
}

void Keys(std::string_view body) {
  auto set = auth::ParseKeySet(body);
  if (!set) return CheckError(set.error(), "key set", false);
  for (const auto& key : set->Keys) {
    FUZZ_CHECK(!key.Key == !key.Problem.empty(), "key {:?}: usable {}, problem {:?}", key.KeyID, !!key.Key,
               key.Problem);
    if (!key.Key) continue;
    const int bits = EVP_PKEY_get_bits(key.Key.get());
    if (key.KeyType == "RSA") {
      FUZZ_CHECK(EVP_PKEY_is_a(key.Key.get(), "RSA") && bits >= 2048, "RSA key {:?} of {} bits", key.KeyID, bits);
    } else {
      FUZZ_CHECK(key.KeyType == "EC" && EVP_PKEY_is_a(key.Key.get(), "EC") &&
                     ((key.Curve == "P-256" && bits == 256) || (key.Curve == "P-384" && bits == 384)),
                 "{} key {:?} on {:?} of {} bits", key.KeyType, key.KeyID, key.Curve, bits);
    }
    // A signature of the key's size, so that the check reaches the key itself.
    // Whatever it answers may be right, the key being the input's own.
    const std::size_t size = key.KeyType == "RSA" ? static_cast<std::size_t>(EVP_PKEY_get_size(key.Key.get()))
                                                  : static_cast<std::size_t>(bits / 4);
    const std::string signature(size, '\x5a');
    for (const auto alg : auth::kSupportedAlgorithms) (void)auth::VerifyJWS(key, alg, "e30.e30", signature);
  }
}

}  // namespace
}  // namespace quorinth::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quorinth::fuzz::DiscardLog();
  for (const auto secret : quorinth::fuzz::kRequestSecrets) quorinth::log::AddSecret(secret);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorinth;
  const std::string_view input = fuzz::AsText(data, size);
  const auto end = input.find('\n');
  if (end == std::string_view::npos) return 0;
  const std::string_view what = input.substr(0, end);
  const std::string_view body = input.substr(end + 1);
  if (what == "discovery") {
    auto provider = authenticator::detail::ParseDiscovery(body);
    if (!provider) fuzz::CheckError(provider.error(), "discovery", false);
  } else if (what == "keys") {
    fuzz::Keys(body);
  } else if (what == "userinfo") {
    fuzz::UserInfo(body);
  } else if (what.starts_with("token ")) {
    fuzz::TokenAnswer(what.substr(6), body);
  }
  return 0;
}
