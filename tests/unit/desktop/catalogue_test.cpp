#include "desktop/catalogue.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <optional>

#include "test_window.h"
#include "x_test_util.h"

namespace quorinth::desktop {
namespace {

using testing::TestWindow;

const WindowInfoExt* Find(const std::vector<WindowInfoExt>& windows, WindowHandle hwnd) {
  for (const WindowInfoExt& w : windows) {
    if (w.HWND == hwnd) return &w;
  }
  return nullptr;
}

std::string FixturePath() {
  char path[PATH_MAX];
  return realpath(QUORINTH_TEST_WINDOW, path) != nullptr ? path : "";
}

TEST(CatalogueTest, ListsVisibleTitledWindowsWithTheirProcess) {
  QUORINTH_REQUIRE_DISPLAY();
  TestWindow visible({"--title", "Quorinth catalogue visible \xc3\xa9"});
  TestWindow noPIDProperty({"--title", "Quorinth catalogue no pid", "--no-pid"});
  TestWindow unmapped({"--title", "Quorinth catalogue unmapped", "--unmapped"});
  TestWindow untitled({"--title", ""});
  // A process id that no process has (above the kernel's pid_max limit).
  TestWindow deadOwner({"--title", "Quorinth catalogue dead owner", "--pid", "2147483646"});
  for (TestWindow* w : {&visible, &noPIDProperty, &unmapped, &untitled, &deadOwner}) ASSERT_NE(w->Handle(), 0u);

  Result<std::vector<WindowInfoExt>> windows = EnumerateWindowsExt();
  ASSERT_TRUE(windows.has_value()) << windows.error().Message();

  const WindowInfoExt* listed = Find(*windows, visible.Handle());
  ASSERT_NE(listed, nullptr);
  EXPECT_EQ(listed->Title, "Quorinth catalogue visible \xc3\xa9");
  EXPECT_EQ(listed->PID, visible.PID());
  EXPECT_EQ(listed->ExePath, FixturePath());
  EXPECT_EQ(listed->Elevated, geteuid() == 0);

  // Without _NET_WM_PID the server still knows which local client made the window.
  const WindowInfoExt* found = Find(*windows, noPIDProperty.Handle());
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->PID, noPIDProperty.PID());

  EXPECT_EQ(Find(*windows, unmapped.Handle()), nullptr);
  EXPECT_EQ(Find(*windows, untitled.Handle()), nullptr);
  EXPECT_EQ(Find(*windows, deadOwner.Handle()), nullptr);

  // A stored window comes back after a restart by its executable and title.
  WindowInfo stored;
  stored.ExePath = FixturePath();
  stored.Title = "Quorinth catalogue no pid";
  stored.HWND = 12345;
  Result<Reidentification> again = SystemWindowCatalogue()->ReidentifyWindow(stored);
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  ASSERT_TRUE(again->Match.has_value());
  EXPECT_EQ(again->Match->HWND, noPIDProperty.Handle());
  EXPECT_NE(Find(again->Windows, visible.Handle()), nullptr);
}

// Plays a window manager's part in EWMH: a live check window and the client list
// on the root, removed again at the end.
class FakeWindowManager {
 public:
  FakeWindowManager(const testing::XView& view, const std::vector<unsigned long>& stacking) : view_(view) {
    check_ = XCreateSimpleWindow(view.Get(), view.Root(), 0, 0, 1, 1, 0, 0, 0);
    view.SetProperty32(check_, "_NET_SUPPORTING_WM_CHECK", XA_WINDOW, {check_});
    view.SetProperty32(view.Root(), "_NET_SUPPORTING_WM_CHECK", XA_WINDOW, {check_});
    view.SetProperty32(view.Root(), "_NET_CLIENT_LIST_STACKING", XA_WINDOW, stacking);
  }
  ~FakeWindowManager() {
    view_.SetProperty32(view_.Root(), "_NET_CLIENT_LIST_STACKING", XA_WINDOW, {});
    view_.SetProperty32(view_.Root(), "_NET_SUPPORTING_WM_CHECK", XA_WINDOW, {});
    XDestroyWindow(view_.Get(), check_);
    XSync(view_.Get(), False);
  }
  FakeWindowManager(const FakeWindowManager&) = delete;
  FakeWindowManager& operator=(const FakeWindowManager&) = delete;

 private:
  const testing::XView& view_;
  Window check_;
};

std::vector<WindowHandle> Handles(const std::vector<WindowInfoExt>& windows) {
  std::vector<WindowHandle> handles;
  for (const WindowInfoExt& w : windows) handles.push_back(w.HWND);
  return handles;
}

TEST(CatalogueTest, AWindowManagersClientListDecidesWhatAndInWhichOrder) {
  QUORINTH_REQUIRE_DISPLAY();
  testing::XView view;
  TestWindow bottom({"--title", "Quorinth bottom"});
  TestWindow top({"--title", "Quorinth top"});
  TestWindow unmanaged({"--title", "Quorinth unmanaged"});
  {
    FakeWindowManager manager(view, {bottom.Handle(), top.Handle()});
    Result<std::vector<WindowInfoExt>> windows = EnumerateWindowsExt();
    ASSERT_TRUE(windows.has_value()) << windows.error().Message();
    EXPECT_EQ(Handles(*windows), (std::vector<WindowHandle>{top.Handle(), bottom.Handle()}));
  }
  // Without a live manager the root's children count, the newest (topmost) first.
  Result<std::vector<WindowInfoExt>> windows = EnumerateWindowsExt();
  ASSERT_TRUE(windows.has_value()) << windows.error().Message();
  std::vector<WindowHandle> ours;
  for (WindowHandle h : Handles(*windows)) {
    if (h == bottom.Handle() || h == top.Handle() || h == unmanaged.Handle()) ours.push_back(h);
  }
  EXPECT_EQ(ours, (std::vector<WindowHandle>{unmanaged.Handle(), top.Handle(), bottom.Handle()}));
}

TEST(CatalogueTest, ClientBoundsAndIconicState) {
  QUORINTH_REQUIRE_DISPLAY();
  testing::XView view;
  TestWindow shown({"--title", "Quorinth bounds", "--geometry", "800x600+100+200"});
  TestWindow hidden({"--title", "Quorinth bounds hidden", "--geometry", "800x600+100+200", "--unmapped"});
  TestWindow iconic({"--title", "Quorinth bounds iconic", "--unmapped"});
  view.SetIconic(iconic.Handle());

  Result<ClientBounds> bounds = GetClientBounds(shown.Handle());
  ASSERT_TRUE(bounds.has_value()) << bounds.error().Message();
  EXPECT_EQ(bounds->X, 100);
  EXPECT_EQ(bounds->Y, 200);
  EXPECT_EQ(bounds->Width, 800);
  EXPECT_EQ(bounds->Height, 600);

  Result<ClientBounds> unseen = GetClientBounds(hidden.Handle());
  ASSERT_TRUE(unseen.has_value()) << unseen.error().Message();
  EXPECT_EQ(unseen->Width, 0);
  EXPECT_EQ(unseen->Height, 0);

  EXPECT_FALSE(IsMinimized(shown.Handle()));
  EXPECT_TRUE(IsMinimized(iconic.Handle()));
}

TEST(CatalogueTest, VanishedWindowsAndProcessesAreErrorsNotCrashes) {
  QUORINTH_REQUIRE_DISPLAY();
  testing::XView view;
  const WindowHandle gone = view.GoneWindow();
  Result<ClientBounds> bounds = GetClientBounds(gone);
  ASSERT_FALSE(bounds.has_value());
  EXPECT_NE(bounds.error().Message().find("BadWindow"), std::string::npos) << bounds.error().Message();
  EXPECT_FALSE(IsMinimized(gone));
  EXPECT_TRUE(EnumerateWindowsExt().has_value());  // the connection survived the errors

  Result<bool> self = IsPIDElevated(static_cast<std::uint32_t>(getpid()));
  ASSERT_TRUE(self.has_value()) << self.error().Message();
  EXPECT_EQ(*self, geteuid() == 0);
  EXPECT_FALSE(IsPIDElevated(2147483646).has_value());
}

}  // namespace
}  // namespace quorinth::desktop
