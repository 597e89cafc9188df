// The folders on Windows: the XDG variables when they hold absolute paths
// (a leading %USERPROFILE% counting as the profile folder), otherwise the
// known folders.

#include <windows.h>
// After windows.h, whose types and macros they use.
#include <knownfolders.h>
#include <shlobj.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/known_folders.h"

namespace quorinth::platform {
namespace {

namespace fs = std::filesystem;

fs::path KnownFolder(REFKNOWNFOLDERID id) {
  PWSTR path = nullptr;
  fs::path found;
  // The buffer is freed whether or not the call succeeded; on failure the returned path stays
  // empty, and callers assert against that.
  if (SUCCEEDED(::SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &path))) found = path;
  ::CoTaskMemFree(path);
  return found;
}

// USERPROFILE is set to this in SetUp, so a value that starts with %USERPROFILE% has a known
// expansion, e.g. "%USERPROFILE%\\cfg" must come back as this path followed by "\\cfg".
const wchar_t* const kProfile = L"C:\\users\\tester";

// Sets variables for one test and puts back what was there before.
class FoldersTest : public ::testing::Test {
 protected:
  // Each of the four variables is saved and then cleared, so no value from the machine reaches a
  // case. USERPROFILE is then set to kProfile. The assertion stops the test when Local AppData
  // cannot be resolved, because it is the expected fallback and an empty path would prove nothing.
  void SetUp() override {
    for (const wchar_t* name : {L"XDG_CONFIG_HOME", L"XDG_DATA_HOME", L"XDG_CONFIG_DIRS", L"USERPROFILE"}) {
      const wchar_t* value = _wgetenv(name);
      // _wgetenv gives null for an unset variable; recording nullopt makes TearDown remove it
      // rather than set it.
      saved_.push_back({name, value != nullptr ? std::optional<std::wstring>(value) : std::nullopt});
      Set(name, std::nullopt);
    }
    Set(L"USERPROFILE", kProfile);
    ASSERT_FALSE(KnownFolder(FOLDERID_LocalAppData).empty());
  }
  void TearDown() override {
    // Every saved variable is put back, and those that were unset are removed again.
    for (const auto& [name, value] : saved_) Set(name.c_str(), value);
  }

  // Both nullopt and an empty string remove the variable, so no case can hold a set but empty
  // value.
  static void Set(const wchar_t* name, const std::optional<std::wstring>& value) {
    // An empty value removes the variable.
    _wputenv_s(name, value ? value->c_str() : L"");
  }

 private:
  // Each variable's name with its value before the test, nullopt when it was unset.
  std::vector<std::pair<std::wstring, std::optional<std::wstring>>> saved_;
};

struct HomeCase {
  const char* name;
  std::optional<std::wstring> value;  // nothing: unset
  std::wstring expected;              // empty: Local AppData
};

// Both variables go through all five cases, ten runs in all. "D:cfg" is drive-relative and so not
// absolute: like "relative\\cfg" and the unset case, it must give Local AppData.
TEST_F(FoldersTest, HomesAreTheVariablesWhenAbsoluteElseLocalAppData) {
  const HomeCase cases[] = {
      {"Absolute", L"D:\\cfg", L"D:\\cfg"},
      {"ProfileRelative", L"%USERPROFILE%\\cfg", std::wstring(kProfile) + L"\\cfg"},
      {"Relative", L"relative\\cfg", L""},
      {"DriveRelative", L"D:cfg", L""},
      {"Unset", std::nullopt, L""},
  };
  const struct {
    const wchar_t* variable;
    std::function<fs::path()> home;
  } homes[] = {{L"XDG_CONFIG_HOME", ConfigHome}, {L"XDG_DATA_HOME", DataHome}};
  const fs::path localAppData = KnownFolder(FOLDERID_LocalAppData);
  for (const auto& home : homes) {
    for (const HomeCase& c : cases) {
      SCOPED_TRACE(fs::path(home.variable).string() + " " + c.name);
      Set(home.variable, c.value);
      EXPECT_EQ(home.home(), c.expected.empty() ? localAppData : fs::path(c.expected));
    }
    // Leaves the variable unset before the next one is tested, whatever its last case set.
    Set(home.variable, std::nullopt);
  }
}

// For "Entries": the second "D:\\a" is dropped as a repeat, "relative" and the empty field between
// ";;" are dropped, and %USERPROFILE% expands, which leaves three paths in their first order. When
// no absolute entry is left, the defaults are expected in their fixed order.
TEST_F(FoldersTest, ConfigDirsKeepAbsoluteEntriesOnceElseProgramDataThenRoamingAppData) {
  const std::vector<fs::path> defaults{KnownFolder(FOLDERID_ProgramData), KnownFolder(FOLDERID_RoamingAppData)};
  // Both defaults must resolve, since two cases expect them and empty paths would match an empty
  // result.
  ASSERT_FALSE(defaults[0].empty());
  ASSERT_FALSE(defaults[1].empty());
  const struct {
    const char* name;
    std::optional<std::wstring> value;
    std::vector<fs::path> expected;
  } cases[] = {
      {"Entries", L"D:\\a;relative;D:\\a;%USERPROFILE%\\b;;E:\\c",
       {L"D:\\a", std::wstring(kProfile) + L"\\b", L"E:\\c"}},
      {"OnlyRelative", L"relative;other", defaults},
      {"Unset", std::nullopt, defaults},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Set(L"XDG_CONFIG_DIRS", c.value);
    EXPECT_EQ(ConfigDirs(), c.expected);
  }
  EXPECT_EQ(PathListSeparator(), ';');
}

}  // namespace
}  // namespace quorinth::platform
