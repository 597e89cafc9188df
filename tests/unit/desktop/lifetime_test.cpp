#include "desktop/lifetime.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "core/context.h"
#include "core/log.h"
#include "test_window.h"
#include "x_test_util.h"
#include "session_support.h"

namespace quorinth::desktop {
namespace {

using testing::TestWindow;
using testing::ClosedLine;
using testing::Session;

int CountEntries(const char* dir) {
  int count = 0;
  if (DIR* d = opendir(dir)) {
    while (readdir(d) != nullptr) ++count;
    closedir(d);
  }
  return count;
}

TEST(LifetimeTest, DestroyingTheWindowCancelsTheSessionOnce) {
  QUORINTH_REQUIRE_DISPLAY();
  log::Capture capture;
  TestWindow window({"--title", "Quorinth watched"});
  Session session;
  WindowWatch watch = session.Watch(window.Handle());
  ASSERT_TRUE(watch.Started());

  window.Send("close");
  watch.Join();
  EXPECT_EQ(session.cancels, 1);
  EXPECT_TRUE(session.context.Cancelled());
  EXPECT_EQ(capture.Count(ClosedLine(window.Handle())), 1u);
  // The line's text is exact: upper-case hexadecimal without leading zeros.
  EXPECT_EQ(capture.Lines().back(), ClosedLine(window.Handle()));
}

TEST(LifetimeTest, OtherWindowsAndSessionEndsLeaveQuietly) {
  QUORINTH_REQUIRE_DISPLAY();
  log::Capture capture;
  TestWindow watched({"--title", "Quorinth watched"});
  TestWindow other({"--title", "Quorinth other"});
  Session session;
  WindowWatch watch = session.Watch(watched.Handle());

  other.Send("close");
  ASSERT_TRUE(other.WaitLine("closed"));
  session.context.Cancel();
  watch.Join();  // the session's end alone ends the watch
  EXPECT_EQ(session.cancels, 0);

  // The watch is over: the window's end no longer reaches it.
  watched.Send("close");
  ASSERT_TRUE(watched.WaitLine("closed"));
  EXPECT_FALSE(capture.Contains("closed, stopping stream"));
}

TEST(LifetimeTest, WindowAlreadyGoneWaitsForTheSession) {
  QUORINTH_REQUIRE_DISPLAY();
  log::Capture capture;
  testing::XView view;
  const WindowHandle gone = view.GoneWindow();
  for (const WindowHandle hwnd : {gone, WindowHandle{0}}) {
    Session session;
    WindowWatch watch = session.Watch(hwnd);
    ASSERT_TRUE(watch.Started());
    EXPECT_FALSE(session.context.Cancelled());
    session.context.Cancel();
    watch.Join();
    EXPECT_EQ(session.cancels, 0);
  }
  EXPECT_FALSE(capture.Contains("closed, stopping stream"));
}

TEST(LifetimeTest, EndedWatchesLeaveNoThreadsOrConnections) {
  QUORINTH_REQUIRE_DISPLAY();
  TestWindow window({"--title", "Quorinth many watches"});
  {
    // One watch before counting: a sanitizer runtime starts a helper thread of
    // its own at the first thread the process creates.
    Session warmUp;
    warmUp.context.Cancel();
    warmUp.Watch(window.Handle()).Join();
  }
  const int threads = CountEntries("/proc/self/task");
  const int files = CountEntries("/proc/self/fd");
  for (int i = 0; i < 40; ++i) {
    Session session;
    WindowWatch watch = session.Watch(window.Handle());
    ASSERT_TRUE(watch.Started());
    if (i % 2 == 0) {
      session.context.Cancel();  // the session ends first
      watch.Join();
    }
    // otherwise the owner drops the watch while the session goes on
  }
  // A context made already cancelled ends its watch at once, too.
  auto cancelled = std::make_shared<Context>();
  cancelled->Cancel();
  TieContextToWindowLifetime(cancelled, window.Handle()).Join();

  EXPECT_EQ(CountEntries("/proc/self/task"), threads);
  EXPECT_EQ(CountEntries("/proc/self/fd"), files);
}

}  // namespace
}  // namespace quorinth::desktop
