// The credential store over the Windows Credential Manager: one generic
// credential per service and account, named "service:account".
#include <windows.h>
// wincred.h needs the types of windows.h first.
#include <wincred.h>

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/error.h"
#include "platform/credential_limits.h"
#include "platform/credential_store.h"
#include "platform/windows/wide_text.h"

namespace quorinth::platform {
namespace {

Error NotFound() {
  return Error(kSecretNotFound, std::string(kSecretNotFound.name));
}

Error NotText() {
  return Error("service and account names must be UTF-8 text");
}

// The credential's target name: the service, a colon and the account.
Result<std::wstring> Target(std::string_view service, std::string_view account) {
  auto target = win::Widen(fmt::format("{}:{}", service, account));
  if (!target) return Fail(NotText());
  return *std::move(target);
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
  auto target = Target(service, account);
  if (!target) return Fail(std::move(target.error()));
  auto user = win::Widen(account);
  if (!user) return Fail(NotText());

  CREDENTIALW credential{};
  credential.Type = CRED_TYPE_GENERIC;
  credential.TargetName = target->data();
  credential.UserName = user->data();
  // The blob is the secret's bytes as they are; CredWriteW only reads them.
  credential.CredentialBlobSize = static_cast<DWORD>(secret.size());
  credential.CredentialBlob = secret.empty() ? nullptr : reinterpret_cast<LPBYTE>(const_cast<char*>(secret.data()));
  // Kept across sign-outs and restarts.
  credential.Persist = CRED_PERSIST_LOCAL_MACHINE;
  // Writing a generic credential of the same target replaces it.
  if (!::CredWriteW(&credential, 0)) return Fail(win::SystemError(::GetLastError()));
  return {};
}

Result<std::string> GetSecret(std::string_view service, std::string_view account) {
  auto target = Target(service, account);
  if (!target) return Fail(std::move(target.error()));
  ReadCredential read;
  if (!::CredReadW(target->c_str(), CRED_TYPE_GENERIC, 0, &read.credential)) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_NOT_FOUND) return Fail(NotFound());
    return Fail(win::SystemError(code));
  }
  const PCREDENTIALW credential = read.credential;
  if (credential->CredentialBlob == nullptr || credential->CredentialBlobSize == 0) return std::string();
  return std::string(reinterpret_cast<const char*>(credential->CredentialBlob), credential->CredentialBlobSize);
}

Status DeleteSecret(std::string_view service, std::string_view account) {
  auto target = Target(service, account);
  if (!target) return Fail(std::move(target.error()));
  if (!::CredDeleteW(target->c_str(), CRED_TYPE_GENERIC, 0)) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_NOT_FOUND) return Fail(NotFound());
    return Fail(win::SystemError(code));
  }
  return {};
}

}  // namespace quorinth::platform
