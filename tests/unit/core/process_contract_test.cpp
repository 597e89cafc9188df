// The child-process layer as every platform must keep it, run against a helper
// program built for the platform under test (child_helper.cpp).

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/dynlib.h"
#include "core/process.h"
#include "child_reading.h"
#include "process_probe.h"
#include "support/deadline.h"
#include "support/join.h"

namespace quorinth {
namespace {

using testing::Deadline;

// Builds the path of the helper program beside the test executable. If ExecutableDir fails, the
// failure is recorded and only the bare helper name is returned, so the later spawn fails instead
// of this helper stopping the test.
std::string Helper() {
  auto dir = ExecutableDir();
  EXPECT_TRUE(dir) << dir.error().Message();
  return (dir.value_or(std::filesystem::path{}) / QUORINTH_CHILD_HELPER_NAME).string();
}

// Spawns the helper with these arguments and records a failed spawn as a test failure, with its
// message.
ChildProcess MustSpawn(std::stop_token token, const std::vector<std::string>& args, SpawnOptions options = {}) {
  auto child = ChildProcess::Spawn(token, Helper(), args, std::move(options));
  EXPECT_TRUE(child) << child.error().Message();
  return std::move(*child);
}

using testing::ReadAll;
using testing::ReadLine;
using testing::WaitEnd;

// Waits, within the default deadline, until the process layer reports that every child has been
// reaped.
void ExpectAllChildrenReaped() {
  const Deadline deadline;
  EXPECT_TRUE(WaitAllChildrenReaped(deadline.Token())) << "a child was never reaped";
}

// What OnExit reported, kept beyond the test's scope: the reaper calls it on
// its own thread.
struct ExitSeen {
  // Guards exit, because the reaper writes it from its own thread.
  std::mutex mu;
  // Stays empty until OnExit has run.
  std::optional<ChildExit> exit;
};

// Returns options that keep the standard error tail and store each exit report in seen. The
// callback holds its own shared_ptr copy, so the record outlives the caller's scope.
SpawnOptions Recording(const std::shared_ptr<ExitSeen>& seen) {
  SpawnOptions options{.KeepStderrTail = true};
  options.OnExit = [seen](const ChildExit& exit) {
    std::lock_guard lock(seen->mu);
    seen->exit = exit;
  };
  return options;
}

TEST(ProcessContractTest, OutputStandardErrorAndExitStatus) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
    std::vector<std::string> stderrTail;
    int code;
  };
  const Case cases[] = {
      {{"print", "abc"}, "abc", {}, 0},
      {{"print", "partial", "3"}, "partial", {}, 3},
      // Arguments reach the child as they were given, spaces, quotes and all.
      {{"print", R"(two words "quoted" C:\dir\ end\)"}, R"(two words "quoted" C:\dir\ end\)", {}, 0},
      {{"complain", "one\ntwo\n", "5"}, "", {"one", "two"}, 5},
      {{"cat"}, "", {}, 0},  // standard input is the null device
  };
  for (const auto& c : cases) {
    // Labels each case with the command and its first argument, if there is one, e.g. "print abc".
    SCOPED_TRACE(c.args.front() + " " + (c.args.size() > 1 ? c.args[1] : ""));
    auto seen = std::make_shared<ExitSeen>();
    auto child = MustSpawn({}, c.args, Recording(seen));
    // Reads until the child's output closes, and only then waits for the exit status.
    auto out = ReadAll(*child.Stdout());
    ASSERT_TRUE(out) << out.error().Message();
    EXPECT_EQ(*out, c.out);
    auto status = WaitEnd(child);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->Code, c.code);
    // Success must agree with a zero code: true only for the case whose code is 0.
    EXPECT_EQ(status->Success(), c.code == 0);
    std::lock_guard lock(seen->mu);  // Wait returns after OnExit
    ASSERT_TRUE(seen->exit);
    EXPECT_EQ(seen->exit->StderrTail, c.stderrTail);
    EXPECT_FALSE(seen->exit->Killed);
  }
}

TEST(ProcessContractTest, StandardInputIsWrittenAndClosed) {
  auto cat = MustSpawn({}, {"cat"}, SpawnOptions{.PipeStdin = true});
  // The text includes a 0x1a byte and a CR LF pair, which a text-mode stream could alter, so the
  // comparison shows the bytes pass through unchanged.
  const std::string text = "hello through cat\n\x1a\r\n";
  const std::span bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  ASSERT_TRUE(cat.WriteStdin(bytes));
  // Closing standard input gives cat its end of input. Without it, ReadAll would never see the
  // output end.
  cat.CloseStdin();
  auto out = ReadAll(*cat.Stdout());
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(*out, text);
  auto status = WaitEnd(cat);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->Success());
  // After CloseStdin, a further write fails as kClosed.
  auto closed = cat.WriteStdin(bytes);
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().Is(kClosed));
}

TEST(ProcessContractTest, WritingToAChildThatEndedIsAnError) {
  // It never reads its input and is gone once waited for; on Linux the write
  // must give EPIPE, not SIGPIPE (which would end this test program).
  auto child = MustSpawn({}, {"print", "bye"}, SpawnOptions{.PipeStdin = true});
  ASSERT_TRUE(WaitEnd(child));
  // A 1 MiB write (1 << 20 bytes) is larger than a pipe buffer commonly holds, so it cannot
  // succeed just by filling the buffer.
  const std::vector<std::uint8_t> bytes(1 << 20, 'x');
  EXPECT_FALSE(child.WriteStdin(bytes));
}

TEST(ProcessContractTest, CancelKillsTheChildAndLeavesNothingBehind) {
  auto seen = std::make_shared<ExitSeen>();
  Context ctx;
  // Passing ctx's token ties this child's life to ctx.
  auto child = MustSpawn(ctx.Token(), {"pid-and-block"}, Recording(seen));
  // The line shows the child running, so the cancel meets a live child.
  const auto pid = ReadLine(*child.Stdout());
  ASSERT_TRUE(pid) << "the child never started";
  // The helper prints its own id, which must match the Pid the layer reports.
  EXPECT_EQ(*pid, std::to_string(child.Pid()));
  ctx.Cancel();
  auto status = WaitEnd(child);
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->Success());
  {
    std::lock_guard lock(seen->mu);
    ASSERT_TRUE(seen->exit);
    // Killed marks an end caused by the cancel, not by the child itself.
    EXPECT_TRUE(seen->exit->Killed);
  }
  EXPECT_TRUE(testing::WaitUntilGone(child.Pid(), std::chrono::seconds(10)));
  // After the kill, the output reads as an empty, ended stream rather than as an error.
  auto out = ReadAll(*child.Stdout());
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "");
  ExpectAllChildrenReaped();
}

TEST(ProcessContractTest, CancelledTokenStartsNothing) {
  Context ctx;
  ctx.Cancel();
  // A token already cancelled makes Spawn fail as kCancelled without starting anything.
  auto child = ChildProcess::Spawn(ctx.Token(), Helper(), {"print", "x"});
  ASSERT_FALSE(child);
  EXPECT_TRUE(child.error().Is(kCancelled));
}

TEST(ProcessContractTest, CloseWakesPendingReadAndHasPendingTellsWhatWaits) {
  Context ctx;
  auto child = MustSpawn(ctx.Token(), {"pid-and-block"});
  auto out = child.Stdout();
  std::vector<std::uint8_t> one(1);
  // Reading one byte waits for the child's first line. The rest of that line stays buffered, which
  // HasPending reports.
  ASSERT_EQ(out->Read(one).value_or(0), 1U);  // waits for the line
  EXPECT_TRUE(out->HasPending());
  ASSERT_TRUE(ReadLine(*out));
  EXPECT_FALSE(out->HasPending());

  Event reading;
  // Starts as a success, so the ASSERT_FALSE below shows the read really failed.
  Result<std::size_t> got = 0;
  std::jthread reader([&] {
    std::vector<std::uint8_t> buffer(16);
    // Set before Read, so Close may arrive before the read blocks or while it blocks. Both must
    // end the read as kClosed.
    reading.Set();
    got = out->Read(buffer);
  });
  const Deadline deadline;
  ASSERT_TRUE(reading.Wait(deadline.Token()));
  out->Close();
  testing::JoinWithin(reader, deadline.Token(), "a read after Close");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(kClosed));
  EXPECT_FALSE(out->HasPending());
  // pid-and-block never ends by itself, so the cancel is what lets WaitEnd return.
  ctx.Cancel();
  EXPECT_TRUE(WaitEnd(child));
}

TEST(ProcessContractTest, RunMovesLargeInputAndOutputAtOnce) {
  // 4 MiB (4 << 20) of seeded pseudo-random bytes, more than the pipes can hold at once. Run must
  // therefore feed input and drain output together, and the seed keeps the data the same on every
  // run.
  std::vector<std::uint8_t> input(4 << 20);
  std::mt19937 random(7);
  for (auto& b : input) b = static_cast<std::uint8_t>(random());
  const Deadline deadline;
  auto result = quorinth::Run(deadline.Token(), Helper(), {"cat"}, input);
  ASSERT_TRUE(result) << result.error().Message();
  EXPECT_TRUE(result->Status.Success());
  EXPECT_TRUE(result->Stdout == input);
}

TEST(ProcessContractTest, RunReportsExitStatusWhenInputIsNotRead) {
  // 2 MiB of input that the child never reads. Run must still return the output and exit code
  // instead of staying stuck on the write.
  const std::vector<std::uint8_t> input(2 << 20, 'x');
  const Deadline deadline;
  auto result = quorinth::Run(deadline.Token(), Helper(), {"print", "ignored-input", "5"}, input);
  ASSERT_TRUE(result) << result.error().Message();
  EXPECT_EQ(std::string(result->Stdout.begin(), result->Stdout.end()), "ignored-input");
  EXPECT_EQ(result->Status.Code, 5);
}

TEST(ProcessContractTest, RunIsCancelledWithItsChild) {
  // Whenever the cancel lands (before the start, during it, or while the child
  // runs) Run fails as cancelled and leaves no child behind.
  Result<RunResult> result = RunResult{};
  // The jthread hands its own stop token to Run, so request_stop acts as the cancel.
  std::jthread runner([&](std::stop_token cancel) { result = quorinth::Run(cancel, Helper(), {"pid-and-block"}); });
  // The stop is requested at once, so it may land before, during or after the child's start.
  runner.request_stop();
  testing::JoinWithin(runner, "Run after its cancel");
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().Is(kCancelled));
  ExpectAllChildrenReaped();
}

TEST(ProcessContractTest, UnstartableProgramIsAnErrorNamingIt) {
  auto dir = ExecutableDir();
  ASSERT_TRUE(dir);
  // A path in the executable's directory that nothing creates. The same name is used on every
  // platform.
  const std::string missing = (*dir / "no-such-program.exe").string();
  auto child = ChildProcess::Spawn({}, missing, {});
  ASSERT_FALSE(child);
  // The error message must contain the full program path.
  EXPECT_NE(child.error().Message().find(missing), std::string::npos) << child.error().Message();
  const Deadline deadline;
  auto run = quorinth::Run(deadline.Token(), missing, {}, {});
  ASSERT_FALSE(run);
  EXPECT_NE(run.error().Message().find(missing), std::string::npos) << run.error().Message();
  ExpectAllChildrenReaped();
}

}  // namespace
}  // namespace quorinth
