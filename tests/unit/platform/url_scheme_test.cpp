// The URL scheme's registration for the current user, read back from the
// registry, and used as the browser uses it at the end of a sign-in: opening
// a URL of the scheme starts the program, which hands the URL to the running
// instance.

#include <windows.h>
// After windows.h, whose types it uses.
#include <shellapi.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/wide_text.h"
#include "platform/single_instance.h"
#include "platform/url_scheme.h"
#include "support/deadline.h"
#include "win_test_support.h"

namespace quorinth::platform {
namespace {

using quorinth::testing::Deadline;

// A string value as the registry holds it; nothing when it is not there.
std::optional<std::wstring> ReadValue(HKEY root, const std::wstring& key, const wchar_t* name) {
  wchar_t value[1024];
  DWORD bytes = sizeof value;
  if (::RegGetValueW(root, key.c_str(), name, RRF_RT_REG_SZ, nullptr, value, &bytes) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  return std::wstring(value);
}

constexpr const char* kNoMergedClasses =
    "Wine 8 does not merge HKEY_CURRENT_USER\\Software\\Classes into HKEY_CLASSES_ROOT, where its shell looks "
    "URL schemes up";

class URLSchemeTest : public ::testing::Test {
 protected:
  void TearDown() override {
    (void)UnregisterURLScheme(scheme_);
    if (mirrored_) ::RegDeleteTreeW(HKEY_CLASSES_ROOT, std::wstring(scheme_.begin(), scheme_.end()).c_str());
  }

  // Whether the shell sees the registration, through HKEY_CLASSES_ROOT.
  [[nodiscard]] bool SeenByTheShell() const {
    return ReadValue(HKEY_CLASSES_ROOT, std::wstring(scheme_.begin(), scheme_.end()), L"URL Protocol").has_value();
  }

  // Copies what RegisterURLScheme wrote into HKEY_CLASSES_ROOT itself, where
  // Windows would show it merged.
  void MirrorIntoClassesRoot() {
    HKEY user = nullptr;
    HKEY classes = nullptr;
    ASSERT_EQ(::RegOpenKeyExW(HKEY_CURRENT_USER, classKey_.c_str(), 0, KEY_READ, &user), ERROR_SUCCESS);
    ASSERT_EQ(::RegCreateKeyExW(HKEY_CLASSES_ROOT, std::wstring(scheme_.begin(), scheme_.end()).c_str(), 0, nullptr,
                                REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &classes, nullptr),
              ERROR_SUCCESS);
    mirrored_ = true;
    EXPECT_EQ(::RegCopyTreeW(user, nullptr, classes), ERROR_SUCCESS);
    ::RegCloseKey(classes);
    ::RegCloseKey(user);
  }

  bool mirrored_ = false;

  // Of this run's own, so that the real one and other runs are never touched.
  const std::string scheme_ = "quorinth-test-" + testing::NewInstanceId().substr(0, 8);
  const std::wstring classKey_ = L"Software\\Classes\\" + std::wstring(scheme_.begin(), scheme_.end());
};

TEST_F(URLSchemeTest, RegistersWhatAnInstallerWritesForTheCurrentUser) {
  const std::filesystem::path exe = L"C:\\Program Files\\Quorinth Host\\quorinth-host.exe";
  ASSERT_TRUE(RegisterURLScheme(scheme_, "URL:Quorinth Host", exe));

  EXPECT_EQ(ReadValue(HKEY_CURRENT_USER, classKey_, nullptr), L"URL:Quorinth Host");
  EXPECT_EQ(ReadValue(HKEY_CURRENT_USER, classKey_, L"URL Protocol"), L"");
  const std::wstring expected = L"\"C:\\Program Files\\Quorinth Host\\quorinth-host.exe\" \"%1\"";
  EXPECT_EQ(ReadValue(HKEY_CURRENT_USER, classKey_ + L"\\shell\\open\\command", nullptr), expected);
  EXPECT_EQ(URLSchemeCommand(scheme_), Narrow(expected));
  EXPECT_EQ(URLSchemeCommandFor(exe), Narrow(expected));

  // A new installation in another folder replaces the command.
  ASSERT_TRUE(RegisterURLScheme(scheme_, "URL:Quorinth Host", L"D:\\Apps\\quorinth-host.exe"));
  EXPECT_EQ(URLSchemeCommand(scheme_), "\"D:\\Apps\\quorinth-host.exe\" \"%1\"");

  ASSERT_TRUE(UnregisterURLScheme(scheme_));
  EXPECT_EQ(ReadValue(HKEY_CURRENT_USER, classKey_, L"URL Protocol"), std::nullopt);
  const auto command = URLSchemeCommand(scheme_);
  ASSERT_FALSE(command);
  EXPECT_TRUE(command.error().Is(kNotFound)) << command.error().Message();
  const auto again = UnregisterURLScheme(scheme_);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(kNotFound)) << again.error().Message();
}

TEST_F(URLSchemeTest, TheShellSeesTheRegistrationAmongAllClasses) {
  ASSERT_TRUE(RegisterURLScheme(scheme_, "URL:Quorinth Host", L"C:\\Quorinth Host\\quorinth-host.exe"));
  if (!SeenByTheShell() && testing::RunningUnderWine()) GTEST_SKIP() << kNoMergedClasses;
  EXPECT_EQ(ReadValue(HKEY_CLASSES_ROOT, std::wstring(scheme_.begin(), scheme_.end()) + L"\\shell\\open\\command",
                      nullptr),
            L"\"C:\\Quorinth Host\\quorinth-host.exe\" \"%1\"");
}

TEST_F(URLSchemeTest, RefusesWhatWouldWriteAnotherKeyOrStartAnotherProgram) {
  const struct {
    std::string scheme;
    std::filesystem::path exe;
    std::string error;
  } cases[] = {
      {"", L"C:\\q.exe", "\"\" is not a URL scheme name"},
      {"1st", L"C:\\q.exe", "\"1st\" is not a URL scheme name"},
      {"quorinth\\shell", L"C:\\q.exe", "\"quorinth\\shell\" is not a URL scheme name"},
      {"quorinth://", L"C:\\q.exe", "\"quorinth://\" is not a URL scheme name"},
      {scheme_, L"quorinth-host.exe", "\"quorinth-host.exe\" is not an absolute path to an executable"},
      {scheme_, L"C:\\a\" \"b.exe", "\"C:\\a\" \"b.exe\" is not an absolute path to an executable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scheme + " " + c.exe.string());
    const auto registered = RegisterURLScheme(c.scheme, "URL:Quorinth Host", c.exe);
    ASSERT_FALSE(registered);
    EXPECT_EQ(registered.error().Message(), c.error);
  }
  EXPECT_EQ(ReadValue(HKEY_CURRENT_USER, classKey_, L"URL Protocol"), std::nullopt);
}

TEST_F(URLSchemeTest, OpeningACallbackURLHandsItToTheRunningInstance) {
  Deadline deadline;
  const std::string id = testing::NewInstanceId();
  // Inherited by the program that opening the URL starts.
  const testing::ScopedInstanceIdVariable variable(id);
  testing::HandOvers handOvers;
  auto running = AcquireInstanceLock(id, {}, handOvers.Handler());
  ASSERT_TRUE(running) << running.error().Message();
  ASSERT_NE(*running, nullptr);
  ASSERT_TRUE(RegisterURLScheme(scheme_, "URL:Quorinth Host", testing::HelperPath()));
  // What is checked here is the command as the shell runs it; where the
  // shell cannot see the user's classes, it gets the same keys among its own.
  if (!SeenByTheShell() && testing::RunningUnderWine()) {
    ASSERT_NO_FATAL_FAILURE(MirrorIntoClassesRoot());
  }

  const std::string url = scheme_ + "://auth/callback?code=abc%20def&state=x%22y";
  const std::wstring wideUrl = Widen(url);
  SHELLEXECUTEINFOW execute{};
  execute.cbSize = sizeof execute;
  execute.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  execute.lpVerb = L"open";
  execute.lpFile = wideUrl.c_str();
  execute.nShow = SW_HIDE;
  ASSERT_TRUE(::ShellExecuteExW(&execute)) << WindowsError(::GetLastError(), "opening the URL failed").Message();

  const auto received = handOvers.Next(deadline.Token());
  ASSERT_TRUE(received) << "nothing was handed over";
  EXPECT_EQ(received->args, std::vector<std::string>{url});
  if (execute.hProcess != nullptr) {
    EXPECT_EQ(::WaitForSingleObject(execute.hProcess, 30'000), WAIT_OBJECT_0);
    DWORD exitCode = 1;
    EXPECT_TRUE(::GetExitCodeProcess(execute.hProcess, &exitCode));
    EXPECT_EQ(exitCode, 0U) << "0: handed over, 3: took the lock, 2: failed";
    ::CloseHandle(execute.hProcess);
  }
}

}  // namespace
}  // namespace quorinth::platform
