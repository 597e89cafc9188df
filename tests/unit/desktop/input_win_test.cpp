#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/log.h"
#include "desktop/input.h"
#include "session_support.h"
#include "win_test_util.h"

namespace quorinth::desktop {
namespace {

using testing::Info;
using testing::TestWindow;

std::vector<std::string> Lines(const std::vector<std::string>& lines, const std::string& prefix) {
  std::vector<std::string> found;
  for (const std::string& line : lines) {
    if (line.starts_with(prefix)) found.push_back(line);
  }
  return found;
}

TEST(InputTest, KeysReachTheWindowWithoutTheFocus) {
  TestWindow target({"--title", "Quorinth keys target"});
  TestWindow focused({"--title", "Quorinth keys focused"});
  focused.Send("focus");
  ASSERT_TRUE(focused.WaitLine("focused"));
  ASSERT_EQ(::GetForegroundWindow(), focused.Hwnd());

  // Virtual-key codes reach the window as they are, with no other bits.
  const std::uint16_t codes[] = {0x41, 0x5A, 0x31, 0x70, 0x7B, 0x25, 0x0D, 0x2E, 0xA0, 0xBA, 0x60, 0x6B, 0xFF};
  std::vector<std::string> expected;
  for (const std::uint16_t code : codes) {
    ASSERT_TRUE(input::SendKeyboardInputToHWND(target.Handle(), code, true).has_value());
    ASSERT_TRUE(input::SendKeyboardInputToHWND(target.Handle(), code, false).has_value());
    expected.push_back(fmt::format("key press 0x{:x} 0x0", code));
    expected.push_back(fmt::format("key release 0x{:x} 0x0", code));
  }
  EXPECT_EQ(Lines(target.Drain(), "key "), expected);
  EXPECT_EQ(Lines(focused.Drain(), "key "), std::vector<std::string>{});
  EXPECT_EQ(::GetForegroundWindow(), focused.Hwnd());  // keys do not move the focus
}

TEST(InputTest, KeysThatCannotBeDeliveredAreLoggedNotFailed) {
  Status noWindow = input::SendKeyboardInputToHWND(0, 0x41, true);
  ASSERT_FALSE(noWindow.has_value());
  EXPECT_EQ(noWindow.error().Message(), "Set hwnd to your target window");

  const WindowHandle gone = testing::GoneWindow();
  TestWindow window({"--title", "Quorinth keys gone"});
  struct Case {
    WindowHandle hwnd;
    bool down;
    std::vector<std::string> lines;
  };
  // In order: a run of the same failure is told once, so a flood of keys for a
  // window that has gone does not flood the log; a delivered key ends the run.
  const Case cases[] = {
      {window.Handle(), true, {}},
      {gone, true, {"Failed to send keydown"}},
      {gone, true, {}},
      {gone, false, {"Failed to send keyup"}},
      {window.Handle(), false, {}},
      {gone, false, {"Failed to send keyup"}},
  };
  for (const Case& c : cases) {
    log::Capture capture;
    EXPECT_TRUE(input::SendKeyboardInputToHWND(c.hwnd, 0x41, c.down).has_value());
    EXPECT_EQ(capture.Lines(), c.lines) << c.hwnd << " " << c.down;
  }
  EXPECT_EQ(Lines(window.Drain(), "key "), (std::vector<std::string>{"key press 0x41 0x0", "key release 0x41 0x0"}));
}

// Where a move put the pointer is what the window under it reports: reading
// GetCursorPos back is not enough under Wine (see ParkPointer).
TEST(InputTest, MovesLandOnTheMappedPointOfTheClientArea) {
  testing::ParkPointer();
  TestWindow other({"--title", "Quorinth pointer other"});
  other.Send("focus");
  ASSERT_TRUE(other.WaitLine("focused"));
  TestWindow framed({"--title", "Quorinth pointer", "--geometry", "800x600+100+200"});
  // 1, 1 is the first point right of and below the client area. Taken on a
  // popup, which has no frame, it is outside the window everywhere (a frame is
  // there on Windows, nothing under Wine without a window manager), and the
  // window placed there tells it.
  TestWindow popup({"--title", "Quorinth pointer popup", "--geometry", "200x100+1000+200", "--popup"});
  TestWindow beyond({"--title", "Quorinth pointer beyond", "--geometry", "20x20+1200+300", "--popup"});
  struct Case {
    TestWindow& target;
    float nx, ny;
    TestWindow& under;  // the window that has the pointer afterwards
    int x, y;
  };
  const Case cases[] = {
      {framed, 0.5f, 0.5f, framed, 500, 500},
      {framed, 0.0f, 0.0f, framed, 100, 200},  // the client area's corner, not the frame's
      {popup, 1.0f, 1.0f, beyond, 1200, 300},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(input::MoveMouseWithinWindow(Info(c.target), c.nx, c.ny).has_value());
    EXPECT_TRUE(testing::WaitPointer(c.under, c.x, c.y)) << c.nx << "," << c.ny;
    EXPECT_EQ(::GetForegroundWindow(), c.target.Hwnd());  // the window was brought to the front
  }
}

TEST(InputTest, MovesRestoreMinimizedWindows) {
  testing::ParkPointer();
  TestWindow minimized({"--title", "Quorinth minimised", "--geometry", "400x300+50+60", "--minimized"});
  ASSERT_TRUE(::IsIconic(minimized.Hwnd()));
  ASSERT_TRUE(input::MoveMouseWithinWindow(Info(minimized), 0.5f, 0.5f).has_value());
  EXPECT_FALSE(::IsIconic(minimized.Hwnd()));
  EXPECT_TRUE(testing::WaitPointer(minimized, 250, 210));
}

TEST(InputTest, MovesRefuseEmptyAndGoneWindows) {
  // The cursor stays where it was when there is nowhere to move it. Nothing
  // else moves it here, so it reads back the same before and after, wherever
  // that is (under Wine the wineserver's idea of the place can lag the X
  // server's, so no place is set and compared to).
  TestWindow empty({"--title", "Quorinth empty", "--geometry", "0x0+50+60", "--popup"});
  const std::pair<int, int> before = testing::Pointer();
  Status moved = input::MoveMouseWithinWindow(Info(empty), 0.5f, 0.5f);
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(moved.error().Message(), "Window is not visible");
  EXPECT_EQ(testing::Pointer(), before);

  WindowInfo gone;
  gone.HWND = testing::GoneWindow();
  moved = input::MoveMouseWithinWindow(gone, 0.5f, 0.5f);
  ASSERT_FALSE(moved.has_value());
  EXPECT_NE(moved.error().Message().find("(error 1400)"), std::string::npos) << moved.error().Message();
  EXPECT_EQ(testing::Pointer(), before);
}

TEST(InputTest, ClickHappensAtThePointer) {
  testing::ParkPointer();
  TestWindow window({"--title", "Quorinth click", "--geometry", "800x600+100+200"});
  ASSERT_TRUE(input::MoveMouseWithinWindow(Info(window), 0.25f, 0.5f).has_value());
  // The position given to the click is not used: the pointer decides.
  ASSERT_TRUE(input::SendClickToWindow(Info(window), 0.9f, 0.9f).has_value());
  ASSERT_TRUE(window.WaitLine("button release"));
  EXPECT_EQ(Lines(window.Seen(), "button "),
            (std::vector<std::string>{"button press 1 200 300", "button release 1 200 300"}));
}

}  // namespace
}  // namespace quorinth::desktop
