// The credential store over the Windows Credential Manager: one generic
// credential per service and account, named "service:account".
#include <windows.h>
// wincred.h needs the types of windows.h first.
#include <wincred.h>

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/error.h"
#include "core/wide_text.h"
#include "platform/credential_limits.h"
#include "platform/credential_store.h"

namespace quorinth::platform {
namespace {

Error NotFound() {
  return Error(kSecretNotFound, std::string(kSecretNotFound.name));
}

// The credential's target name: the service, a colon and the account.
std::wstring Target(std::string_view service, std::string_view account) {
  return Widen(fmt::format("{}:{}", service, account));
}

// Frees what CredReadW handed out, wiping the secret's bytes first: the copy
// we return is the only one left in this process.
struct ReadCredential {
  PCREDENTIALW credential = nullptr;
  ReadCredential() = default;
  ~ReadCredential() {
    if (credential == nullptr) return;
    if (credential->CredentialBlob != nullptr) {
      ::SecureZeroMemory(credential->CredentialBlob, credential->CredentialBlobSize);
    }
    ::CredFree(credential);
  }
  ReadCredential(const ReadCredential&) = delete;
  ReadCredential& operator=(const ReadCredential&) = delete;
};

}  // namespace

Status SetSecret(std::string_view service, std::string_view account, std::string_view secret) {
  if (auto limits = detail::CheckSetLimits(service, secret); !limits) return limits;
  std::wstring target = Target(service, account);
  std::wstring user = Widen(account);

  CREDENTIALW credential{};
  credential.Type = CRED_TYPE_GENERIC;
  credential.TargetName = target.data();
  credential.UserName = user.data();
  // The blob is the secret's bytes as they are; CredWriteW only reads them.
  credential.CredentialBlobSize = static_cast<DWORD>(secret.size());
  credential.CredentialBlob = secret.empty() ? nullptr : reinterpret_cast<LPBYTE>(const_cast<char*>(secret.data()));
  // Kept across sign-outs and restarts.
  credential.Persist = CRED_PERSIST_LOCAL_MACHINE;
  // Writing a generic credential of the same target replaces it.
  if (!::CredWriteW(&credential, 0)) return Fail(WindowsError(::GetLastError(), "could not write the credential"));
  return {};
}

Result<std::string> GetSecret(std::string_view service, std::string_view account) {
  const std::wstring target = Target(service, account);
  ReadCredential read;
  if (!::CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &read.credential)) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_NOT_FOUND) return Fail(NotFound());
    return Fail(WindowsError(code, "could not read the credential"));
  }
  const PCREDENTIALW credential = read.credential;
  if (credential->CredentialBlob == nullptr || credential->CredentialBlobSize == 0) return std::string();
  return std::string(reinterpret_cast<const char*>(credential->CredentialBlob), credential->CredentialBlobSize);
}

Status DeleteSecret(std::string_view service, std::string_view account) {
  const std::wstring target = Target(service, account);
  if (!::CredDeleteW(target.c_str(), CRED_TYPE_GENERIC, 0)) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_NOT_FOUND) return Fail(NotFound());
    return Fail(WindowsError(code, "could not delete the credential"));
  }
  return {};
}

}  // namespace quorinth::platform
