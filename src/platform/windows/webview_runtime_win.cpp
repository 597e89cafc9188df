// The WebView2 Runtime's installer: downloaded from Microsoft, checked, run.

#include <windows.h>
// After windows.h, whose types they use.
#include <shellapi.h>
#include <softpub.h>
#include <urlmon.h>
#include <wincrypt.h>
#include <wintrust.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include "core/log.h"
#include "core/wide_text.h"
#include "platform/windows/webview_runtime.h"

namespace quorinth::platform {
namespace {

// Microsoft's "Evergreen Bootstrapper": a small installer that fetches and
// installs the current runtime for this machine.
constexpr const wchar_t* kBootstrapperUrl = L"https://go.microsoft.com/fwlink/p/?LinkId=2124703";
// The name the installer gets inside the work folder; the shell later starts it by this path.
constexpr const wchar_t* kInstallerName = L"MicrosoftEdgeWebview2Setup.exe";
// Compared for exact equality with the signing certificate's simple display name, so any other
// spelling or casing is refused.
constexpr const wchar_t* kMicrosoftSigner = L"Microsoft Corporation";

constexpr const char* kQuestion =
    "The Microsoft Edge WebView2 Runtime, which shows this program's window, is not installed.\n\n"
    "Download Microsoft's installer and run it now?";

// WinVerifyTrust and URLDownloadToFileW report HRESULT-style codes; they are reinterpreted as
// unsigned and passed to WindowsError with the same context text.
Error HresultError(HRESULT result, std::string_view context) {
  return WindowsError(static_cast<unsigned long>(result), context);
}

// Removes the work folder whatever happens after it was made.
class TempFolder {
 public:
  explicit TempFolder(std::filesystem::path path) : path_(std::move(path)) {}
  // remove_all's error is dropped so the destructor never throws; a folder that cannot be removed
  // is simply left behind.
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  [[nodiscard]] const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The WinVerifyTrust state, closed on every way out.
class TrustCheck {
 public:
  // Only the structures are filled here, with no UI and revocation checked along the whole chain;
  // nothing is checked until Verify. The stored path points into `file`, which must outlive this
  // object.
  explicit TrustCheck(const std::filesystem::path& file) {
    file_.cbStruct = sizeof file_;
    file_.pcwszFilePath = file.c_str();
    data_.cbStruct = sizeof data_;
    data_.dwUIChoice = WTD_UI_NONE;
    data_.fdwRevocationChecks = WTD_REVOKE_WHOLECHAIN;
    data_.dwUnionChoice = WTD_CHOICE_FILE;
    data_.pFile = &file_;
    data_.dwStateAction = WTD_STATEACTION_VERIFY;
    data_.dwProvFlags = WTD_REVOCATION_CHECK_CHAIN;
  }
  // Closing is needed only after Verify ran, because only then does WinVerifyTrust hold state data
  // to release.
  ~TrustCheck() {
    if (!verified_) return;
    data_.dwStateAction = WTD_STATEACTION_CLOSE;
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    ::WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data_);
  }
  TrustCheck(const TrustCheck&) = delete;
  TrustCheck& operator=(const TrustCheck&) = delete;

  // Returns WinVerifyTrust's code, zero when the signature and its chain hold; the state stays
  // open so SignerName can read from it afterwards.
  LONG Verify() {
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    const LONG status = ::WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data_);
    verified_ = true;  // the state exists (and must be closed) whatever the answer
    return status;
  }

  // The name on the certificate that signed the file; empty when none.
  std::wstring SignerName() const {
    // Reads the state Verify left open, so this must come after Verify; index 0 picks the first
    // signer, and the first certificate in its chain is the one that signed.
    CRYPT_PROVIDER_DATA* provider = ::WTHelperProvDataFromStateData(data_.hWVTStateData);
    if (provider == nullptr) return {};
    CRYPT_PROVIDER_SGNR* signer = ::WTHelperGetProvSignerFromChain(provider, 0, FALSE, 0);
    if (signer == nullptr || signer->csCertChain == 0 || signer->pasCertChain == nullptr) return {};
    const CERT_CONTEXT* certificate = signer->pasCertChain[0].pCert;
    if (certificate == nullptr) return {};
    const DWORD size = ::CertGetNameStringW(certificate, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, nullptr, 0);
    // The size counts the terminating null, so 1 means an empty name; for a two-letter name the
    // size is 3, the buffer holds 3 characters and the resize drops the null, leaving 2.
    if (size <= 1) return {};
    std::wstring name(size, L'\0');
    ::CertGetNameStringW(certificate, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name.data(), size);
    name.resize(size - 1);
    return name;
  }

 private:
  WINTRUST_FILE_INFO file_{};
  WINTRUST_DATA data_{};
  bool verified_ = false;
};

// Blocks until the whole file is written to `file`; no progress callback is given.
Status Download(const std::filesystem::path& file) {
  // Straight from Microsoft, over TLS; the file is checked before it runs.
  const HRESULT result = ::URLDownloadToFileW(nullptr, kBootstrapperUrl, file.c_str(), 0, nullptr);
  if (FAILED(result)) return Fail(HresultError(result, "could not download the WebView2 Runtime's installer"));
  return {};
}

Status RunAndWait(const std::filesystem::path& file) {
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  // NOCLOSEPROCESS hands back the installer's process handle to wait on; NOASYNC keeps the call
  // from returning before the start is complete.
  info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC;
  info.lpVerb = L"open";
  info.lpFile = file.c_str();
  info.nShow = SW_SHOWNORMAL;
  if (!::ShellExecuteExW(&info)) {
    return Fail(WindowsError(::GetLastError(), "could not start the WebView2 Runtime's installer"));
  }
  // The shell may start the file without giving a process handle; then there is nothing to wait on
  // and the run counts as a success.
  if (info.hProcess == nullptr) return {};
  // The user is in the installer's window now; ours opens once it ends.
  ::WaitForSingleObject(info.hProcess, INFINITE);
  DWORD code = 0;
  ::GetExitCodeProcess(info.hProcess, &code);
  ::CloseHandle(info.hProcess);
  // A nonzero exit code fails the run; an exit code of 5, for example, reads as 0x5.
  if (code != 0) return Fail(Errorf("the WebView2 Runtime's installer ended with code {:#x}", code));
  return {};
}

}  // namespace

// The signature must hold first; only then is the signer's name compared, and both checks must
// pass.
Status VerifyMicrosoftSignature(const std::filesystem::path& file) {
  TrustCheck check(file);
  const LONG status = check.Verify();
  if (status != ERROR_SUCCESS) {
    return Fail(HresultError(static_cast<HRESULT>(status), "the installer's signature does not hold"));
  }
  const std::wstring signer = check.SignerName();
  if (signer != kMicrosoftSigner) {
    return Fail(Errorf("the installer is signed by \"{}\", not by Microsoft", Narrow(signer)));
  }
  return {};
}

RuntimeSetup SystemRuntimeSetup(const std::string& title) {
  RuntimeSetup setup;
  // The lambdas copy `title`, so the setup can outlive the string passed in; any answer but Yes
  // counts as no.
  setup.ask = [title](const std::string& question) {
    return ::MessageBoxW(nullptr, Widen(question).c_str(), Widen(title).c_str(),
                         MB_YESNO | MB_ICONWARNING | MB_SETFOREGROUND) == IDYES;
  };
  setup.tell = [title](const std::string& message) {
    ::MessageBoxW(nullptr, Widen(message).c_str(), Widen(title).c_str(), MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
  };
  setup.download = &Download;
  setup.verify = &VerifyMicrosoftSignature;
  setup.run = &RunAndWait;
  return setup;
}

// A refusal fails without a message box; once the folder exists, each failure goes through `fail`,
// which tells the user the cause before returning it.
Status OfferRuntime(const RuntimeSetup& setup, const std::filesystem::path& workFolder) {
  if (!setup.ask(kQuestion)) return Fail("the Microsoft Edge WebView2 Runtime is not installed");

  std::error_code error;
  // The process id keeps two running copies apart; remove_all clears a leftover folder from an
  // earlier process with the same id.
  const TempFolder folder(workFolder / ("quorinth-webview2-setup-" + std::to_string(::GetCurrentProcessId())));
  std::filesystem::remove_all(folder.Path(), error);
  // create_directories also returns false when the folder already exists, so a leftover that could
  // not be removed stops here too.
  if (!std::filesystem::create_directories(folder.Path(), error)) {
    return Fail(Errorf("could not make a folder for the WebView2 Runtime's installer: {}", error.message()));
  }
  const std::filesystem::path file = folder.Path() / kInstallerName;

  auto fail = [&](Error cause) -> Status {
    setup.tell("The WebView2 Runtime could not be installed:\n" + cause.Message());
    return Fail(std::move(cause));
  };
  if (auto downloaded = setup.download(file); !downloaded) return fail(std::move(downloaded.error()));
  // Held open, and no one else may write the file, from its check to the end
  // of its run: what runs is what was checked.
  const HANDLE hold = ::CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
  // Opened after the download and before the check; with only read sharing, opening the file for
  // writing fails while this handle lives.
  if (hold == INVALID_HANDLE_VALUE) {
    return fail(WindowsError(::GetLastError(), "could not open the downloaded installer"));
  }
  // A refused file is logged with its reason and never reaches run; the wrapped error tells the
  // user it was refused.
  Status outcome = setup.verify(file);
  if (!outcome) {
    log::Printf("Warning: the downloaded WebView2 Runtime installer was not run: {}", outcome.error());
    outcome = Fail(Wrap(std::move(outcome.error()), "the WebView2 Runtime's installer was refused"));
  } else {
    outcome = setup.run(file);
  }
  ::CloseHandle(hold);
  // The hold is already closed here, so the TempFolder destructor, which runs after this return,
  // can delete the installer.
  if (!outcome) return fail(std::move(outcome.error()));
  return {};
}

}  // namespace quorinth::platform
