// The web-view shell with a real window, page and session bus (run under
// scripts/with-desktop). A small test page drives each case: the test sends it
// a "run" event naming a command, and the page reports what happened through
// the bound method "report". Those reports are the only synchronisation.

#include <gtk/gtk.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/json.h"
#include "core/process.h"
#include "support/glib_sanitizer_hooks.h"
#include "platform/shell.h"
#include "support/deadline.h"

namespace quorinth::platform {
namespace {

using ::testing::UnorderedElementsAre;

// The start page only loads page.js as a module; that script registers the listeners and reports
// "ready", which Run waits for.
constexpr std::string_view kIndexHtml = R"html(<!doctype html>
<html><head><meta charset="utf-8"><script type="module" src="page.js"></script></head><body></body></html>
)html";

// A module script, so the test also shows that modules load from our scheme.
constexpr std::string_view kPageScript = R"js(
const quorinth = window.quorinth;
const report = (name, value) => quorinth.call("report", [name, value === undefined ? null : value]);
const outcome = (promise) =>
  promise.then((value) => ({ value }), (error) => ({ error: error instanceof Error ? error.message : String(error) }));

const commands = {
  async calls() {
    const [echo, failure, unknown, nothing, thread, meetings] = await Promise.all([
      outcome(quorinth.call("echo", [1, "two \"quoted\" </script> \\ \u2028 é", { three: [3, null, true] }])),
      outcome(quorinth.call("fail", [])),
      outcome(quorinth.call("no_such_method", [])),
      outcome(quorinth.call("nothing")),
      outcome(quorinth.call("thread", [])),
      outcome(Promise.all([quorinth.call("meet", []), quorinth.call("meet", [])])),
    ]);
    const missing = await fetch("missing.txt").then((response) => response.status, (error) => String(error));
    return { echo, failure, unknown, nothing, thread, meetings, missing };
  },
  leave() {
    window.open("https://example.org/opened");
    const link = document.createElement("a");
    link.href = "https://example.net/linked";
    link.target = "_blank";
    document.body.append(link);
    link.click();
    location.assign("https://example.com/assigned");
    return "asked";
  },
  where() {
    return location.href;
  },
  block() {
    quorinth.call("block", []).then(() => report("block_settled", null));
    return "calling";
  },
};

quorinth.on("run", async (name) => report(name, await commands[name]()));
quorinth.on("ping", (value) => report("pong", value));
report("ready", null);
)js";

// Builds a GUID-shaped id from two random 64-bit numbers: from a its top 32 bits, then bits 31 to
// 16, then the low 16 bits; from b its top 16 bits and then its low 48. Each test gets a fresh id,
// so its shell stays apart from any other test's shell.
std::string RandomGuid() {
  std::random_device device;
  std::mt19937_64 random(device());
  const std::uint64_t a = random();
  const std::uint64_t b = random();
  return fmt::format("{:08x}-{:04x}-{:04x}-{:04x}-{:012x}", a >> 32, (a >> 16) & 0xffff, a & 0xffff, b >> 48,
                     b & 0xffffffffffffULL);
}

// A flag one thread sets and others wait for.
class Signal {
 public:
  // The flag is never reset; every current and later waiter sees it set.
  void Set() {
    std::lock_guard lock(mu_);
    set_ = true;
    cv_.notify_all();
  }
  // True once Set has run; false when the token stops the wait first.
  bool Wait(std::stop_token token) {
    std::unique_lock lock(mu_);
    return cv_.wait(lock, token, [this] { return set_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool set_ = false;
};

// What the page reported, by name, oldest first.
class PageReports {
 public:
  // Handles the bound "report" method: its arguments must be JSON text for [name, value], and
  // anything else is a failure. The report is appended, so reports of one name are taken oldest
  // first, and every waiting Take is woken. The call's own result is JSON null.
  Result<std::string> Record(std::string_view arguments) {
    auto parsed = json::Parse(arguments);
    if (!parsed || !parsed->is_array() || parsed->size() != 2 || !(*parsed)[0].is_string()) {
      return Fail("report takes a name and a value");
    }
    std::lock_guard lock(mu_);
    reports_.emplace_back((*parsed)[0].get<std::string>(), (*parsed)[1]);
    cv_.notify_all();
    return "null";
  }

  // Takes the oldest report of that name, waiting for it; none when the token
  // ends the wait first.
  std::optional<json::Value> Take(std::string_view name, std::stop_token token) {
    std::unique_lock lock(mu_);
    auto found = reports_.end();
    // The predicate scans the whole list again on each wake, because a report of another name may
    // be what arrived. It runs under the lock, so `found` is still valid when the wait returns.
    const bool arrived = cv_.wait(lock, token, [&] {
      found = std::find_if(reports_.begin(), reports_.end(), [&](const auto& report) { return report.first == name; });
      return found != reports_.end();
    });
    // When the deadline ends the wait, callers turn the nullopt into a text value that fails their
    // comparison instead of hanging.
    if (!arrived) return std::nullopt;
    json::Value value = std::move(found->second);
    // A std::list keeps the other entries unaffected by the erase, and a second report of the same
    // name waits for the next Take.
    reports_.erase(found);
    return value;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::list<std::pair<std::string, json::Value>> reports_;
};

// The URLs the shell sent to the browser.
class OpenedUrls {
 public:
  void Add(const std::string& url) {
    std::lock_guard lock(mu_);
    urls_.push_back(url);
    cv_.notify_all();
  }
  // Returns what has arrived even when the deadline ends the wait first, so a short list shows up
  // as a failed expectation.
  std::vector<std::string> WaitFor(std::size_t count, std::stop_token token) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, token, [&] { return urls_.size() >= count; });
    return urls_;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<std::string> urls_;
};

// Closes the shell's window as the user would.
void CloseWindow() {
  // The close is queued on the GTK main loop rather than made from the calling thread, which in
  // these tests is the startup thread. Only application windows are closed. G_SOURCE_REMOVE runs
  // the callback once, and g_list_free frees the list but not the windows.
  g_idle_add(
      [](gpointer) -> gboolean {
        GList* windows = gtk_window_list_toplevels();
        for (GList* item = windows; item != nullptr; item = item->next) {
          if (GTK_IS_APPLICATION_WINDOW(item->data)) gtk_window_close(GTK_WINDOW(item->data));
        }
        g_list_free(windows);
        return G_SOURCE_REMOVE;
      },
      nullptr);
}

// exitCode stays -1 when the spawn fails (output then holds its error) or when the helper ends by
// a signal.
struct LaterStart {
  int exitCode = -1;
  std::string output;
};

// Runs the helper that plays a later start of the program, to its end.
LaterStart RunHelper(const std::vector<std::string>& args, std::stop_token token) {
  // Standard output is read to its end before the wait, so the helper can never block on a full
  // pipe while the test waits for it to exit.
  auto child = ChildProcess::Spawn(token, QUORINTH_SHELL_HELPER, args);
  if (!child) return {-1, child.error().Message()};
  LaterStart ended;
  std::array<std::uint8_t, 512> buffer{};
  for (;;) {
    auto read = child->Stdout()->Read(buffer);
    if (!read || *read == 0) break;
    ended.output.append(reinterpret_cast<const char*>(buffer.data()), *read);
  }
  auto status = child->Wait(token);
  // Signal 0 means the helper exited by itself; only then is its exit code kept.
  if (status && status->Signal == 0) ended.exitCode = status->Code;
  return ended;
}

// mkdtemp fills in the XXXXXX in place, and an empty path means it failed. canonical resolves the
// name, so it compares equal to the working directory a process reports after it changes into it.
std::filesystem::path MakeTempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "shell-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) return {};
  return std::filesystem::canonical(pattern);
}

class ShellTest : public ::testing::Test {
 protected:
  // Without DISPLAY the test is skipped. "report" is bound before any test adds methods, because
  // every page case depends on it. The URL opener collects what would go to the browser.
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no display; run under scripts/with-desktop";
    options_.title = "shell test";
    options_.width = 320;
    options_.height = 240;
    options_.background = {27, 38, 54, 255};
    options_.assets = {{"index.html", "text/html", kIndexHtml}, {"page.js", "text/javascript", kPageScript}};
    options_.instanceId = RandomGuid();
    AddMethod("report", [this](std::string_view arguments) { return reports_.Record(arguments); });
    options_.urlOpener = [this](const std::string& url) { opened_.Add(url); };
  }

  // Takes effect only when called before Run, since Run hands options_ to RunShell.
  void AddMethod(std::string name, std::function<Result<std::string>(std::string_view)> call) {
    options_.methods.push_back({std::move(name), std::move(call)});
  }

  // Runs the shell on this thread. Once the page is ready, `scenario` runs on
  // the startup thread; the window closes when it returns.
  Status Run(std::function<void(Shell&)> scenario) {
    // The shell is stored under shellMu_ for method threads that call CurrentShell. The scenario
    // starts only after "ready", so the page's listeners exist before any event is emitted. The
    // window is closed whether or not the page got ready, so RunShell returns either way.
    options_.onStartup = [this, scenario = std::move(scenario)](std::shared_ptr<Shell> shell) {
      {
        std::lock_guard lock(shellMu_);
        shell_ = shell;
      }
      if (reports_.Take("ready", deadline_.Token())) {
        scenario(*shell);
      } else {
        ADD_FAILURE() << "the page did not report that it was ready";
      }
      CloseWindow();
    };
    // argc 1 with a null-terminated argv, naming only the program.
    char program[] = "shell_tests";
    char* argv[] = {program, nullptr};
    return RunShell(options_, 1, argv);
  }

  std::shared_ptr<Shell> CurrentShell() {
    std::lock_guard lock(shellMu_);
    return shell_;
  }

  // Asks the page to run one of its commands and returns what it reported.
  json::Value Command(Shell& shell, const std::string& name) {
    // The command name is sent as a JSON string. The page runs commands[name] and reports under
    // the same name, which is what the Take waits for.
    shell.EmitEvent("run", json::Dump(json::Value(name)));
    return reports_.Take(name, deadline_.Token()).value_or(json::Value("no report of " + name));
  }

  json::Value Pong() { return reports_.Take("pong", deadline_.Token()).value_or(json::Value("no pong")); }

  // The fixture is built on the thread that calls Run, so a method can compare itself against this
  // id.
  const std::thread::id mainThread_ = std::this_thread::get_id();
  // Every wait in the fixture is bound by this deadline's token.
  quorinth::testing::Deadline deadline_;
  ShellOptions options_;
  PageReports reports_;
  OpenedUrls opened_;
  // Guards shell_, which the startup thread writes and method threads and the test body read.
  std::mutex shellMu_;
  std::shared_ptr<Shell> shell_;
};

// The page makes all its calls at once and reports each one's value or error. "nothing" returns
// empty text, which must settle as null. The page's text, with its quotes, "</script>", backslash
// and U+2028, must come back equal. A fetch of a missing asset must give status 404.
TEST_F(ShellTest, PageCallsSettleWithResultsAndErrors) {
  AddMethod("echo", [](std::string_view arguments) -> Result<std::string> { return std::string(arguments); });
  AddMethod("fail", [](std::string_view) -> Result<std::string> { return Fail("the disk is full"); });
  AddMethod("nothing", [](std::string_view) -> Result<std::string> { return std::string(); });
  AddMethod("thread", [this](std::string_view) -> Result<std::string> {
    return std::this_thread::get_id() == mainThread_ ? "\"main\"" : "\"worker\"";
  });
  // Two calls that only return once both run: calls must not wait for each other.
  std::mutex meetMu;
  std::condition_variable_any meetCv;
  int arrived = 0;
  // The first "meet" call waits with meetMu released. The second raises `arrived` to 2 and wakes
  // it. If calls ran one after another, the first would wait until the deadline and fail.
  AddMethod("meet", [&](std::string_view) -> Result<std::string> {
    std::unique_lock lock(meetMu);
    ++arrived;
    meetCv.notify_all();
    if (!meetCv.wait(lock, deadline_.Token(), [&] { return arrived >= 2; })) return Fail("the other call never came");
    return "true";
  });

  const Status status = Run([&](Shell& shell) {
    const json::Value report = Command(shell, "calls");
    struct Case {
      const char* key;
      const char* expected;
    };
    const Case cases[] = {
        {"echo", R"({"value":[1,"two \"quoted\" </script> \\ \u2028 é",{"three":[3,null,true]}]})"},
        {"failure", R"({"error":"the disk is full"})"},
        {"unknown", R"({"error":"unknown method no_such_method"})"},
        {"nothing", R"({"value":null})"},
        {"thread", R"({"value":"worker"})"},
        {"meetings", R"({"value":[true,true]})"},
        {"missing", "404"},
    };
    for (const Case& c : cases) {
      // A missing key is compared as "absent", so the failure message shows the whole report.
      const json::Value got = report.contains(c.key) ? report[c.key] : json::Value("absent");
      EXPECT_EQ(got, *json::Parse(c.expected)) << c.key << " in " << json::Dump(report);
    }
  });
  ASSERT_TRUE(status) << status.error().Message();
}

// An event emitted from the startup thread must arrive equal to its payload, including
// "</script>", quotes, U+2028 and an emoji.
TEST_F(ShellTest, EventsFromAnyThreadReachThePageUnaltered) {
  const Status status = Run([&](Shell& shell) {
    // The startup thread is not the UI thread.
    const json::Value payload =
        *json::Parse(R"({"text":"</script><script>alert(1)</script> \" ' \\ \u2028 😀 `${x}`","n":[1.5,-2,null]})");
    shell.EmitEvent("ping", json::Dump(payload));
    EXPECT_EQ(Pong(), payload);
    // Text that is not JSON is not sent; the next event still arrives.
    shell.EmitEvent("ping", "{not json");
    shell.EmitEvent("ping", "2");
    // Take gets the oldest "pong", so if the non-JSON event had produced one, this comparison
    // would see it instead of 2.
    EXPECT_EQ(Pong(), json::Value(2));
  });
  ASSERT_TRUE(status) << status.error().Message();
}

// Run is bypassed so that nothing waits for "ready" before the emit; the early event must still
// arrive once the page listens.
TEST_F(ShellTest, AnEventSentWhileThePageLoadsIsHeldUntilItListens) {
  // Straight from startup: the page has not run its scripts yet (a sign-in
  // restored at start is often that fast).
  options_.onStartup = [this](std::shared_ptr<Shell> shell) {
    {
      std::lock_guard lock(shellMu_);
      shell_ = shell;
    }
    shell->EmitEvent("ping", R"("early")");
    EXPECT_EQ(Pong(), json::Value("early"));
    CloseWindow();
  };
  char program[] = "shell_tests";
  char* argv[] = {program, nullptr};
  const Status status = RunShell(options_, 1, argv);
  ASSERT_TRUE(status) << status.error().Message();
}

// The page tries to leave in three ways: window.open, clicking a link that opens a new tab, and
// location.assign. All three URLs must reach the opener, in any order, and afterwards the page
// must still be at its start page.
TEST_F(ShellTest, LeavingThePageIsRefusedAndWebLinksGoToTheBrowser) {
  const Status status = Run([&](Shell& shell) {
    EXPECT_EQ(Command(shell, "leave"), json::Value("asked"));
    EXPECT_THAT(opened_.WaitFor(3, deadline_.Token()),
                UnorderedElementsAre("https://example.org/opened", "https://example.net/linked",
                                     "https://example.com/assigned"));
    EXPECT_EQ(Command(shell, "where"), json::Value("quorinth-app://app/index.html"));
  });
  ASSERT_TRUE(status) << status.error().Message();
}

// The "block" method waits on a condition whose predicate is never true, so only `wake` can end
// it. It is stopped either when the shell's Done token is stopped or when the deadline passes, and
// a stop_callback whose token is already stopped runs at once. The scenario returns while the call
// runs, which closes the window. Done must be stopped both when the method returns and when
// onShutdown runs, and onShutdown must run on the thread that called Run.
TEST_F(ShellTest, ClosingTheWindowEndsTheRunWhileACallRuns) {
  Signal blockStarted;
  std::atomic<bool> blockSawDone = false;
  AddMethod("block", [&](std::string_view) -> Result<std::string> {
    const std::shared_ptr<Shell> shell = CurrentShell();
    blockStarted.Set();
    // Returns when the shell quits (or the test's deadline passes).
    std::stop_source wake;
    std::stop_callback onDone(shell->Done(), [&] { wake.request_stop(); });
    std::stop_callback onDeadline(deadline_.Token(), [&] { wake.request_stop(); });
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // The wait with a stop token returns when `wake` is stopped; its predicate is never true.
    cv.wait(lock, wake.get_token(), [] { return false; });
    blockSawDone = shell->Done().stop_requested();
    return "\"too late\"";
  });
  std::thread::id shutdownThread;
  bool doneAtShutdown = false;
  options_.onShutdown = [&](std::shared_ptr<Shell> shell) {
    shutdownThread = std::this_thread::get_id();
    doneAtShutdown = shell->Done().stop_requested();
  };

  const Status status = Run([&](Shell& shell) {
    EXPECT_EQ(Command(shell, "block"), json::Value("calling"));
    EXPECT_TRUE(blockStarted.Wait(deadline_.Token()));
  });
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_TRUE(blockSawDone);
  EXPECT_EQ(shutdownThread, mainThread_);
  EXPECT_TRUE(doneAtShutdown);
  // Whoever keeps the shell may still use it; nothing happens.
  const std::shared_ptr<Shell> shell = CurrentShell();
  ASSERT_NE(shell, nullptr);
  // The shell outlives its run through the kept shared_ptr; these calls must return without
  // effect.
  shell->EmitEvent("ping", "1");
  shell->ShowWindow();
}

// The handler holds the first hand-over until releaseFirst is set, and it counts handlers that run
// at the same time. The second helper must exit 0 while the first is held, and mostActive must
// stay 1. So later starts do not wait for the running instance's handler, and the handlers
// themselves run one at a time.
TEST_F(ShellTest, LaterStartsHandTheirArgumentsOverOneAtATime) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::vector<SecondInstanceData> received;
  int active = 0;
  int mostActive = 0;
  Signal releaseFirst;
  // Called by the running shell once for each later start, with that start's arguments and working
  // directory.
  options_.onSecondInstanceLaunch = [&](const SecondInstanceData& data) {
    bool first = false;
    {
      std::lock_guard lock(mu);
      mostActive = std::max(mostActive, ++active);
      received.push_back(data);
      first = received.size() == 1;
      cv.notify_all();
    }
    if (first) releaseFirst.Wait(deadline_.Token());
    std::lock_guard lock(mu);
    --active;
    cv.notify_all();
  };
  const std::filesystem::path firstDir = MakeTempDir();
  const std::filesystem::path secondDir = MakeTempDir();
  // The helper gets this shell's instance id, so its start finds this shell and hands its
  // arguments over.
  const std::string id = options_.instanceId;

  const Status status = Run([&](Shell&) {
    const LaterStart first =
        RunHelper({"handover", id, firstDir.string(), "quorinth://callback?code=abc&state=xyz", "--flag", "two words"},
                  deadline_.Token());
    EXPECT_EQ(first.exitCode, 0) << first.output;
    {
      std::unique_lock lock(mu);
      // The second start begins only after the first hand-over has reached the handler, so it
      // surely arrives while the first is still held.
      cv.wait(lock, deadline_.Token(), [&] { return !received.empty(); });
    }
    // The first hand-over is still being handled: the next start must not wait for it.
    const LaterStart second = RunHelper({"handover", id, secondDir.string(), "again"}, deadline_.Token());
    EXPECT_EQ(second.exitCode, 0) << second.output;
    releaseFirst.Set();
    std::unique_lock lock(mu);
    // Both hand-overs must be handled and none still running before the scenario returns and the
    // window closes.
    cv.wait(lock, deadline_.Token(), [&] { return received.size() >= 2 && active == 0; });
  });
  ASSERT_TRUE(status) << status.error().Message();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_THAT(received[0].args,
              ::testing::ElementsAre("quorinth://callback?code=abc&state=xyz", "--flag", "two words"));
  EXPECT_EQ(received[0].workingDirectory, firstDir.string());
  EXPECT_THAT(received[1].args, ::testing::ElementsAre("again"));
  EXPECT_EQ(received[1].workingDirectory, secondDir.string());
  EXPECT_EQ(mostActive, 1);
  std::filesystem::remove_all(firstDir);
  std::filesystem::remove_all(secondDir);
}

// Runs in a child process, because the helper unsets DISPLAY and WAYLAND_DISPLAY for its own run
// only. The child must exit 1 and print the shell's error.
TEST(ShellWithoutDisplay, RunShellFailsWithAClearError) {
  quorinth::testing::Deadline deadline;
  const LaterStart run = RunHelper({"nodisplay"}, deadline.Token());
  EXPECT_EQ(run.exitCode, 1) << run.output;
  EXPECT_THAT(run.output, ::testing::HasSubstr("could not initialise GTK: cannot open the display"));
}

}  // namespace
}  // namespace quorinth::platform
