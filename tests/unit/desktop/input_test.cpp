#include "desktop/input.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/log.h"
#include "test_window.h"
#include "x_test_util.h"
#include "session_support.h"

namespace quorinth::desktop {
namespace {

using testing::TestWindow;
using testing::Info;

std::vector<std::string> KeyLines(const std::vector<std::string>& lines) {
  std::vector<std::string> keys;
  for (const std::string& line : lines) {
    if (line.starts_with("key ")) keys.push_back(line);
  }
  return keys;
}

TEST(InputTest, KeysReachTheWindowWithoutTheFocus) {
  QUORINTH_REQUIRE_DISPLAY();
  testing::XView view;
  TestWindow target({"--title", "Quorinth keys target"});
  TestWindow focused({"--title", "Quorinth keys focused"});
  focused.Send("focus");
  ASSERT_TRUE(focused.WaitLine("focused"));
  ASSERT_EQ(view.Focus(), focused.Handle());

  struct Case {
    std::uint16_t keyCode;
    const char* keysym;
  };
  const Case cases[] = {{0x41, "a"},      {0x5A, "z"},       {0x31, "1"},         {0x70, "F1"},
                        {0x7B, "F12"},    {0x25, "Left"},    {0x28, "Down"},      {0x0D, "Return"},
                        {0x2E, "Delete"}, {0xA0, "Shift_L"}, {0xBA, "semicolon"}, {0xDE, "apostrophe"},
                        {0x60, "KP_0"},   {0x6B, "KP_Add"}};
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    ASSERT_TRUE(input::SendKeyboardInputToHWND(target.Handle(), c.keyCode, true).has_value());
    ASSERT_TRUE(input::SendKeyboardInputToHWND(target.Handle(), c.keyCode, false).has_value());
    expected.push_back(std::string("key press ") + c.keysym);
    expected.push_back(std::string("key release ") + c.keysym);
  }
  EXPECT_EQ(KeyLines(target.Drain()), expected);
  EXPECT_EQ(KeyLines(focused.Drain()), std::vector<std::string>{});
  EXPECT_EQ(view.Focus(), focused.Handle());  // keys do not move the focus
}

TEST(InputTest, KeysThatCannotBeDeliveredAreLoggedNotFailed) {
  QUORINTH_REQUIRE_DISPLAY();
  Status noWindow = input::SendKeyboardInputToHWND(0, 0x41, true);
  ASSERT_FALSE(noWindow.has_value());
  EXPECT_EQ(noWindow.error().Message(), "Set hwnd to your target window");

  testing::XView view;
  const WindowHandle gone = view.GoneWindow();
  TestWindow window({"--title", "Quorinth keys unknown"});
  struct Case {
    WindowHandle hwnd;
    std::uint16_t keyCode;
    bool down;
    std::vector<std::string> lines;
  };
  // In order: a run of the same failure is told once, so a flood of keys for a
  // window that has gone does not flood the log; a delivered key ends the run.
  const Case cases[] = {
      {window.Handle(), 0x41, true, {}},
      {gone, 0x41, true, {"Failed to send keydown"}},
      {gone, 0x41, false, {"Failed to send keyup"}},
      {gone, 0x42, false, {}},
      {window.Handle(), 0xFF, false, {}},
      {window.Handle(), 0xFF, true, {"Failed to send keydown"}},
      {window.Handle(), 0x41, false, {}},
      {gone, 0x41, true, {"Failed to send keydown"}},
  };
  for (const Case& c : cases) {
    log::Capture capture;
    EXPECT_TRUE(input::SendKeyboardInputToHWND(c.hwnd, c.keyCode, c.down).has_value());
    EXPECT_EQ(capture.Lines(), c.lines) << c.hwnd << " " << c.keyCode << " " << c.down;
  }
  EXPECT_EQ(KeyLines(window.Drain()), (std::vector<std::string>{"key press a", "key release a"}));
}

// libX11 frees its global locks in a destructor of its own when the process
// exits, and threads of ours may still inject then: a move on a window that has
// gone asks Xlib for the error's text, which takes such a lock. From the moment
// the program exits, input fails without reaching Xlib.
WindowHandle goneWindow = 0;  // for the exit handler below

void MoveOnGoneWindow(const char* when) {
  WindowInfo window;
  window.HWND = goneWindow;
  Status moved = input::MoveMouseWithinWindow(window, 0.5f, 0.5f);
  std::fprintf(stderr, "%s: %s\n", when, moved ? "moved" : moved.error().Message().c_str());
}

TEST(InputTest, OnceTheProgramExitsInputNoLongerReachesXlib) {
  QUORINTH_REQUIRE_DISPLAY();
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testing::XView view;
  goneWindow = view.GoneWindow();
  EXPECT_EXIT(
      {
        // Registered before the input's own handler, so it runs after it (and
        // before libX11's destructors), like a thread that is still injecting.
        std::atexit([] { MoveOnGoneWindow("after exit"); });
        MoveOnGoneWindow("before exit");
        std::exit(0);
      },
      ::testing::ExitedWithCode(0),
      "before exit: could not read the geometry of window .*after exit: the program is exiting");
}

TEST(InputTest, MovesLandOnTheMappedPointOfTheClientArea) {
  QUORINTH_REQUIRE_DISPLAY();
  testing::XView view;
  TestWindow other({"--title", "Quorinth pointer other"});
  other.Send("focus");
  ASSERT_TRUE(other.WaitLine("focused"));
  TestWindow window({"--title", "Quorinth pointer", "--geometry", "800x600+100+200"});
  struct Case {
    float nx, ny;
    int x, y;
  };
  for (const Case& c : {Case{0.5f, 0.5f, 500, 500}, Case{1.0f, 1.0f, 900, 800}, Case{0.0f, 0.0f, 100, 200}}) {
    ASSERT_TRUE(input::MoveMouseWithinWindow(Info(window), c.nx, c.ny).has_value());
    EXPECT_EQ(view.Pointer(), std::make_pair(c.x, c.y)) << c.nx << "," << c.ny;
  }
  EXPECT_EQ(view.Focus(), window.Handle());  // the window was brought to the front
}

TEST(InputTest, MovesRestoreIconifiedWindowsAndRefuseInvisibleOnes) {
  QUORINTH_REQUIRE_DISPLAY();
  testing::XView view;
  TestWindow iconic({"--title", "Quorinth iconic", "--geometry", "400x300+50+60", "--unmapped"});
  view.SetIconic(iconic.Handle());
  ASSERT_TRUE(input::MoveMouseWithinWindow(Info(iconic), 0.5f, 0.5f).has_value());
  EXPECT_TRUE(view.Viewable(iconic.Handle()));
  EXPECT_EQ(view.Pointer(), std::make_pair(250, 210));

  TestWindow hidden({"--title", "Quorinth hidden", "--geometry", "400x300+50+60", "--unmapped"});
  view.WarpPointer(7, 8);
  Status moved = input::MoveMouseWithinWindow(Info(hidden), 0.5f, 0.5f);
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(moved.error().Message(), "Window is not visible");
  EXPECT_EQ(view.Pointer(), std::make_pair(7, 8));
}

TEST(InputTest, ClickHappensAtThePointer) {
  QUORINTH_REQUIRE_DISPLAY();
  TestWindow window({"--title", "Quorinth click", "--geometry", "800x600+100+200"});
  ASSERT_TRUE(input::MoveMouseWithinWindow(Info(window), 0.25f, 0.5f).has_value());
  // The position given to the click is not used: the pointer decides.
  ASSERT_TRUE(input::SendClickToWindow(Info(window), 0.9f, 0.9f).has_value());
  ASSERT_TRUE(window.WaitLine("button release"));
  std::vector<std::string> buttons;
  for (const std::string& line : window.Seen()) {
    if (line.starts_with("button ")) buttons.push_back(line);
  }
  EXPECT_EQ(buttons, (std::vector<std::string>{"button press 1 200 300", "button release 1 200 300"}));
}

}  // namespace
}  // namespace quorinth::desktop
