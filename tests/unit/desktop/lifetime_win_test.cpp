#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "core/context.h"
#include "core/log.h"
#include "desktop/lifetime.h"
#include "session_support.h"
#include "win_test_util.h"
// After windows.h (from the line above): Toolhelp needs its types.
#include <tlhelp32.h>

namespace quorinth::desktop {
namespace {

using testing::TestWindow;
using testing::ClosedLine;
using testing::Session;

// Watches a test window until the command (or, for null, killing its program)
// ends it, and checks the session was cancelled once with one log line.
void RunWatchUntilTheWindowsEnd(const char* name, const char* command) {
  SCOPED_TRACE(name);
  log::Capture capture;
  TestWindow window({"--title", "Quorinth watched"});
  ASSERT_NE(window.Handle(), 0u);
  Session session;
  WindowWatch watch = session.Watch(window.Handle());
  ASSERT_TRUE(watch.Started());

  if (command != nullptr) {
    window.Send(command);
  } else {
    window.Kill();
  }
  watch.Join();
  EXPECT_EQ(session.cancels, 1);
  EXPECT_TRUE(session.context.Cancelled());
  EXPECT_EQ(capture.Count(ClosedLine(window.Handle())), 1u);
  // The line's text is exact: upper-case hexadecimal without leading zeros.
  ASSERT_FALSE(capture.Lines().empty());
  EXPECT_EQ(capture.Lines().back(), ClosedLine(window.Handle()));
}

TEST(LifetimeTest, TheWindowsEndCancelsTheSessionOnce) {
  struct Case {
    const char* name;
    const char* command;  // to the test window; null: its process is killed
  };
  const Case cases[] = {
      // Any destroy event reported with the window's handle, whatever part of
      // the window its object id names; the program goes on running.
      {"destroy reported for the window", "notify-destroy 0"},
      {"destroy reported for its client area", "notify-destroy -4"},
      {"window destroyed, program ends", "close"},
      // Ended from outside, the program destroys nothing itself.
      {"program killed", nullptr},
  };
  for (const Case& c : cases) {
    RunWatchUntilTheWindowsEnd(c.name, c.command);
  }
}

TEST(LifetimeTest, DestroyingTheWindowAloneCancelsTheSession) {
  if (testing::UnderWine()) {
    // Seen with Wine 8: its DestroyWindow reports no EVENT_OBJECT_DESTROY
    // (other WinEvents, EVENT_OBJECT_CREATE among them, do arrive).
    GTEST_SKIP() << "Wine does not report EVENT_OBJECT_DESTROY when a window is destroyed";
  }
  RunWatchUntilTheWindowsEnd("window destroyed, program goes on", "destroy");
}

TEST(LifetimeTest, OtherWindowsAndSessionEndsLeaveQuietly) {
  log::Capture capture;
  TestWindow watched({"--title", "Quorinth watched"});
  TestWindow other({"--title", "Quorinth other"});
  Session session;
  WindowWatch watch = session.Watch(watched.Handle());
  ASSERT_TRUE(watch.Started());

  other.Send("notify-destroy 0");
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
  log::Capture capture;
  const WindowHandle gone = testing::GoneWindow();
  for (const WindowHandle hwnd : {gone, WindowHandle{0}}) {
    Session session;
    WindowWatch watch = session.Watch(hwnd);
    ASSERT_TRUE(watch.Started());
    // Windows of our own come and go meanwhile: events for other handles (and
    // for objects without a window) do not end the watch.
    testing::GoneWindow();
    EXPECT_FALSE(session.context.Cancelled());
    session.context.Cancel();
    watch.Join();
    EXPECT_EQ(session.cancels, 0);
  }
  EXPECT_FALSE(capture.Contains("closed, stopping stream"));
}

int CountThreads() {
  const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return -1;
  int count = 0;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Thread32First(snapshot, &entry); more != 0; more = ::Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID == ::GetCurrentProcessId()) ++count;
  }
  ::CloseHandle(snapshot);
  return count;
}

DWORD CountHandles() {
  DWORD count = 0;
  ::GetProcessHandleCount(::GetCurrentProcess(), &count);
  return count;
}

TEST(LifetimeTest, EndedWatchesLeaveNoThreadsOrHandles) {
  TestWindow window({"--title", "Quorinth many watches"});
  {
    // One watch before counting: the system starts helpers of its own at the
    // first hook and the first thread.
    Session warmUp;
    warmUp.context.Cancel();
    warmUp.Watch(window.Handle()).Join();
  }
  const int threads = CountThreads();
  const DWORD handles = CountHandles();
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

  EXPECT_EQ(CountThreads(), threads);
  EXPECT_EQ(CountHandles(), handles);
}

}  // namespace
}  // namespace quorinth::desktop
