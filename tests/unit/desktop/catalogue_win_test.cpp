#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "desktop/catalogue.h"
#include "win_test_util.h"

namespace quorinth::desktop {
namespace {

using testing::TestWindow;

const WindowInfoExt* Find(const std::vector<WindowInfoExt>& windows, WindowHandle hwnd) {
  for (const WindowInfoExt& w : windows) {
    if (w.HWND == hwnd) return &w;
  }
  return nullptr;
}

TEST(CatalogueTest, ListsVisibleTitledWindowsWithTheirProcess) {
  // The title has a character outside ASCII and one outside the BMP (a surrogate pair).
  const std::string title = "Quorinth catalogue visible \xc3\xa9 \xf0\x9f\x8e\xae";
  TestWindow visible({"--title", title, "--class", "QuorinthCatalogueTest"});
  TestWindow hidden({"--title", "Quorinth catalogue hidden", "--hidden"});
  TestWindow untitled({"--title", ""});
  for (TestWindow* w : {&visible, &hidden, &untitled}) ASSERT_NE(w->Handle(), 0u);
  // The window the fixture reported is the one of its class and title.
  ASSERT_EQ(::FindWindowW(L"QuorinthCatalogueTest", testing::Wide(title).c_str()), visible.Hwnd());

  Result<std::vector<WindowInfoExt>> windows = EnumerateWindowsExt();
  ASSERT_TRUE(windows.has_value()) << windows.error().Message();

  const WindowInfoExt* listed = Find(*windows, visible.Handle());
  ASSERT_NE(listed, nullptr);
  EXPECT_EQ(listed->Title, title);
  EXPECT_EQ(listed->PID, visible.PID());
  EXPECT_EQ(listed->ExePath, testing::Narrow(testing::FixturePath()));
  EXPECT_EQ(listed->Elevated, testing::RunsAsAdministrator());

  EXPECT_EQ(Find(*windows, hidden.Handle()), nullptr);
  EXPECT_EQ(Find(*windows, untitled.Handle()), nullptr);
}

TEST(CatalogueTest, AStoredWindowIsFoundAgainAfterARestart) {
  TestWindow other({"--title", "Quorinth restart other"});
  WindowInfo stored;
  {
    TestWindow first({"--title", "Quorinth restart"});
    Result<std::vector<WindowInfoExt>> windows = EnumerateWindowsExt();
    ASSERT_TRUE(windows.has_value()) << windows.error().Message();
    const WindowInfoExt* listed = Find(*windows, first.Handle());
    ASSERT_NE(listed, nullptr);
    stored = *listed;
  }
  TestWindow again({"--title", "Quorinth restart"});
  ASSERT_NE(again.Handle(), stored.HWND);

  // Another window of the same program is there too: the title decides.
  Result<Reidentification> found = SystemWindowCatalogue()->ReidentifyWindow(stored);
  ASSERT_TRUE(found.has_value()) << found.error().Message();
  ASSERT_TRUE(found->Match.has_value());
  EXPECT_EQ(found->Match->HWND, again.Handle());
  EXPECT_EQ(found->Match->PID, again.PID());
  EXPECT_NE(Find(found->Windows, other.Handle()), nullptr);
}

TEST(CatalogueTest, ClientBoundsAndMinimizedState) {
  TestWindow shown({"--title", "Quorinth bounds", "--geometry", "800x600+100+200"});
  TestWindow minimized({"--title", "Quorinth bounds minimised", "--geometry", "800x600+100+200", "--minimized"});

  Result<ClientBounds> bounds = GetClientBounds(shown.Handle());
  ASSERT_TRUE(bounds.has_value()) << bounds.error().Message();
  EXPECT_EQ(bounds->X, 100);
  EXPECT_EQ(bounds->Y, 200);
  EXPECT_EQ(bounds->Width, 800);
  EXPECT_EQ(bounds->Height, 600);

  // A minimised window has no client area to speak of.
  Result<ClientBounds> unseen = GetClientBounds(minimized.Handle());
  ASSERT_TRUE(unseen.has_value()) << unseen.error().Message();
  EXPECT_EQ(unseen->Width, 0);
  EXPECT_EQ(unseen->Height, 0);

  EXPECT_FALSE(IsMinimized(shown.Handle()));
  EXPECT_TRUE(IsMinimized(minimized.Handle()));
}

TEST(CatalogueTest, VanishedWindowsAndProcessesAreErrorsNotCrashes) {
  const WindowHandle gone = testing::GoneWindow();
  Result<ClientBounds> bounds = GetClientBounds(gone);
  ASSERT_FALSE(bounds.has_value());
  // ERROR_INVALID_WINDOW_HANDLE, with the system's text for it.
  EXPECT_NE(bounds.error().Message().find("(error 1400)"), std::string::npos) << bounds.error().Message();
  EXPECT_FALSE(IsMinimized(gone));

  Result<bool> self = IsPIDElevated(::GetCurrentProcessId());
  ASSERT_TRUE(self.has_value()) << self.error().Message();
  EXPECT_EQ(*self, testing::RunsAsAdministrator());
  // Process ids are multiples of four: this one belongs to no process.
  Result<bool> nobody = IsPIDElevated(0x7FFFFFF3);
  ASSERT_FALSE(nobody.has_value());
  EXPECT_NE(nobody.error().Message().find("could not open process 2147483635"), std::string::npos)
      << nobody.error().Message();
}

}  // namespace
}  // namespace quorinth::desktop
