// The credential store over the Windows Credential Manager: one generic
// credential per service and account, named "service:account".
#include <windows.h>
// wincred.h needs the types of windows.h first.
#include <wincred.h>

#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "core/error.h"
#include "platform/credential_limits.h"
#include "platform/credential_store.h"

namespace quorinth::platform {
namespace {

// UTF-8 to UTF-16; false when the text is not UTF-8.
bool Widen(std::string_view text, std::wstring& wide) {
  wide.clear();
  if (text.empty()) return true;
  const int size =
      ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (size <= 0) return false;
  wide.resize(static_cast<std::size_t>(size));
  return ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), wide.data(),
                               size) == size;
}

std::string Narrow(const wchar_t* text) {
  if (text == nullptr || *text == L'\0') return {};
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 1) return {};
  std::string narrow(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text, -1, narrow.data(), size, nullptr, nullptr);
  narrow.resize(static_cast<std::size_t>(size - 1));
  return narrow;
}

// The system's text for an error code, as the system words it.
Error SystemText(DWORD code) {
  wchar_t* buffer = nullptr;
  const DWORD length =
      ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text = length != 0 ? Narrow(buffer) : std::string();
  if (buffer != nullptr) ::LocalFree(buffer);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  if (text.empty()) text = fmt::format("Windows error {}", static_cast<unsigned long>(code));
  return Error(std::move(text));
}

Error NotFound() {
  return Error(kSecretNotFound, std::string(kSecretNotFound.name));
}

// The credential's target name: the service, a colon and the account.
Result<std::wstring> Target(std::string_view service, std::string_view account) {
  std::wstring target;
  if (!Widen(fmt::format("{}:{}", service, account), target)) {
    return Fail("service and account names must be UTF-8 text");
  }
  return target;
}

}  // namespace

Status SetSecret(std::string_view service, std::string_view account, std::string_view secret) {
  if (auto limits = detail::CheckSetLimits(service, secret); !limits) return limits;
  auto target = Target(service, account);
  if (!target) return Fail(target.error());
  std::wstring user;
  if (!Widen(account, user)) return Fail("service and account names must be UTF-8 text");

  CREDENTIALW credential{};
  credential.Type = CRED_TYPE_GENERIC;
  credential.TargetName = target->data();
  credential.UserName = user.data();
  // The blob is the secret's bytes as they are; CredWriteW only reads them.
  credential.CredentialBlobSize = static_cast<DWORD>(secret.size());
  credential.CredentialBlob = secret.empty() ? nullptr : reinterpret_cast<LPBYTE>(const_cast<char*>(secret.data()));
  // Kept across sign-outs and restarts.
  credential.Persist = CRED_PERSIST_LOCAL_MACHINE;
  // Writing a generic credential of the same target replaces it.
  if (!::CredWriteW(&credential, 0)) return Fail(SystemText(::GetLastError()));
  return {};
}

Result<std::string> GetSecret(std::string_view service, std::string_view account) {
  auto target = Target(service, account);
  if (!target) return Fail(target.error());
  PCREDENTIALW credential = nullptr;
  if (!::CredReadW(target->c_str(), CRED_TYPE_GENERIC, 0, &credential)) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_NOT_FOUND) return Fail(NotFound());
    return Fail(SystemText(code));
  }
  std::string secret;
  if (credential->CredentialBlob != nullptr && credential->CredentialBlobSize != 0) {
    secret.assign(reinterpret_cast<const char*>(credential->CredentialBlob), credential->CredentialBlobSize);
    // The copy is the one the caller gets; the system's buffer is wiped before it goes.
    ::SecureZeroMemory(credential->CredentialBlob, credential->CredentialBlobSize);
  }
  ::CredFree(credential);
  return secret;
}

Status DeleteSecret(std::string_view service, std::string_view account) {
  auto target = Target(service, account);
  if (!target) return Fail(target.error());
  if (!::CredDeleteW(target->c_str(), CRED_TYPE_GENERIC, 0)) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_NOT_FOUND) return Fail(NotFound());
    return Fail(SystemText(code));
  }
  return {};
}

}  // namespace quorinth::platform
