#include "core/process.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "child_reading.h"
#include "core/context.h"
#include "support/fifo.h"
#include "support/join.h"

namespace quorinth {
namespace {

using testing::Deadline;

using testing::ReadAll;
using testing::ReadLine;
using testing::WaitEnd;

void ExpectAllChildrenReaped() {
  const Deadline deadline;
  ASSERT_TRUE(WaitAllChildrenReaped(deadline.Token())) << "a child was never reaped";
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// Whether a process with this pid still exists (a reaped child's pid is not
// handed out again at once).
bool Exists(ProcessId pid) {
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
}

ChildProcess MustSpawn(std::stop_token token, const std::vector<std::string>& args, SpawnOptions options = {}) {
  auto child = ChildProcess::Spawn(token, args.front(), {args.begin() + 1, args.end()}, options);
  EXPECT_TRUE(child) << child.error().Message();
  return std::move(*child);
}

ChildProcess Shell(const std::string& script, std::stop_token token = {}) {
  return MustSpawn(token, {"/bin/sh", "-c", script});
}

std::size_t OpenFdCount() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

TEST(ProcessTest, OutputAndExitStatus) {
  struct Case {
    std::string script;
    std::string out;
    int code;
    int signal;
  };
  const Case cases[] = {
      {"printf abc", "abc", 0, 0},
      {"printf partial; exit 3", "partial", 3, 0},
      {"echo to-stderr >&2; echo to-stdout", "to-stdout\n", 0, 0},  // stderr is discarded
      {"cat; echo eof", "eof\n", 0, 0},                             // stdin is /dev/null
      {"kill -9 $$", "", -1, SIGKILL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto child = Shell(c.script);
    auto out = ReadAll(*child.Stdout());
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, c.out);
    auto status = WaitEnd(child);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->Signal, c.signal);
    if (c.signal == 0) {
      EXPECT_EQ(status->Code, c.code);
    }
  }
  EXPECT_EQ((ExitStatus{.Code = 3, .Signal = 0}.ToString()), "exit status 3");
  EXPECT_EQ((ExitStatus{.Code = -1, .Signal = SIGKILL}.ToString()), "killed by signal SIGKILL");
}

// What OnExit reported, kept beyond the test's scope: the reaper calls it on
// its own thread.
struct ExitSeen {
  std::mutex mu;
  std::optional<ChildExit> exit;
  int calls = 0;
};

SpawnOptions Recording(const std::shared_ptr<ExitSeen>& seen, bool keepStderr = true) {
  SpawnOptions options{.KeepStderrTail = keepStderr};
  options.OnExit = [seen](const ChildExit& exit) {
    std::lock_guard lock(seen->mu);
    seen->exit = exit;
    ++seen->calls;
  };
  return options;
}

std::vector<std::string> Numbered(int from, int to) {
  std::vector<std::string> lines;
  for (int i = from; i < to; ++i) lines.push_back("line " + std::to_string(i));
  return lines;
}

TEST(ProcessTest, ExitReportKeepsTheLastLinesOfStandardError) {
  struct Case {
    std::string name;
    std::string script;
    std::vector<std::string> tail;
    int code;
  };
  const Case cases[] = {
      {"lines", "echo one >&2; echo two >&2; echo out; exit 3", {"one", "two"}, 3},
      {"unfinished last line", "echo one >&2; printf two >&2; exit 1", {"one", "two"}, 1},
      {"only the last lines", "i=0; while [ $i -lt 25 ]; do echo \"line $i\" >&2; i=$((i+1)); done; exit 1",
       Numbered(5, 25), 1},
      {"progress lines overwritten with carriage returns",
       "printf 'frame=1\\rframe=2\\r\\nfailed\\n' >&2; exit 1",
       {"frame=1", "frame=2", "failed"},
       1},
      {"control characters", "printf 'a\\033[31mb\\tc\\n' >&2; exit 1", {"a?[31mb\tc"}, 1},
      {"one endless line", "head -c 10000 /dev/zero | tr '\\0' x >&2; exit 1", {std::string(4096, 'x')}, 1},
      {"a clean end is reported too", "echo bye >&2", {"bye"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto seen = std::make_shared<ExitSeen>();
    auto child = MustSpawn({}, {"/bin/sh", "-c", c.script}, Recording(seen));
    ASSERT_TRUE(WaitEnd(child));
    std::lock_guard lock(seen->mu);  // Wait returns after OnExit: nothing is left to race
    ASSERT_TRUE(seen->exit);
    EXPECT_EQ(seen->calls, 1);
    EXPECT_EQ(seen->exit->StderrTail, c.tail);
    EXPECT_EQ(seen->exit->Status.Code, c.code);
    EXPECT_FALSE(seen->exit->Killed);
  }
  // Many lines of many lengths: never more than the bounds.
  OutputTail tail;
  for (int i = 0; i < 1000; ++i) tail.Append(std::string(static_cast<std::size_t>(i % 500), 'y') + "\n");
  const auto lines = tail.Lines();
  std::size_t bytes = 0;
  for (const auto& line : lines) bytes += line.size();
  EXPECT_LE(lines.size(), OutputTail::kMaxLines);
  EXPECT_LE(bytes, OutputTail::kMaxBytes);
  EXPECT_EQ(lines.back(), std::string(499, 'y'));
}

TEST(ProcessTest, ExitReportTellsOurKillFromTheChildsOwnEnd) {
  {
    SCOPED_TRACE("killed through the token");
    auto seen = std::make_shared<ExitSeen>();
    Context ctx;
    auto child =
        MustSpawn(ctx.Token(), {"/bin/sh", "-c", "echo dying >&2; echo started; exec sleep infinity"}, Recording(seen));
    ASSERT_TRUE(ReadLine(*child.Stdout())) << "the child never started";
    ctx.Cancel();
    ASSERT_TRUE(WaitEnd(child));
    std::lock_guard lock(seen->mu);
    ASSERT_TRUE(seen->exit);
    EXPECT_TRUE(seen->exit->Killed);
    EXPECT_EQ(seen->exit->Status.Signal, SIGKILL);
    EXPECT_EQ(seen->exit->StderrTail, std::vector<std::string>{"dying"});
  }
  {
    SCOPED_TRACE("killed by someone else");
    auto seen = std::make_shared<ExitSeen>();
    auto child = MustSpawn({}, {"/bin/sh", "-c", "kill -9 $$"}, Recording(seen));
    ASSERT_TRUE(WaitEnd(child));
    std::lock_guard lock(seen->mu);
    ASSERT_TRUE(seen->exit);
    EXPECT_FALSE(seen->exit->Killed);
    EXPECT_EQ(seen->exit->Status.Signal, SIGKILL);
  }
  {
    SCOPED_TRACE("standard error not kept");
    auto seen = std::make_shared<ExitSeen>();
    auto child = MustSpawn({}, {"/bin/sh", "-c", "echo lost >&2; exit 4"}, Recording(seen, false));
    ASSERT_TRUE(WaitEnd(child));
    std::lock_guard lock(seen->mu);
    ASSERT_TRUE(seen->exit);
    EXPECT_TRUE(seen->exit->StderrTail.empty());
    EXPECT_EQ(seen->exit->Status.Code, 4);
  }
}

TEST(ProcessTest, ExitIsReportedWhileADescendantHoldsStandardError) {
  // The background sleep inherits standard error (and output) and outlives
  // the shell: the report must not wait for the pipe's end.
  auto seen = std::make_shared<ExitSeen>();
  auto child = MustSpawn({}, {"/bin/sh", "-c", "sleep infinity & echo $!; echo done >&2; exit 2"}, Recording(seen));
  const auto orphan = ReadLine(*child.Stdout());
  ASSERT_TRUE(orphan) << "the shell never started its background sleep";
  auto status = WaitEnd(child);
  ::kill(std::stoi(*orphan), SIGKILL);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->Code, 2);
  std::lock_guard lock(seen->mu);
  ASSERT_TRUE(seen->exit);
  EXPECT_EQ(seen->exit->StderrTail, std::vector<std::string>{"done"});
}

TEST(ProcessTest, ChildSeesOnlyItsStandardDescriptors) {
  // A descriptor opened without O_CLOEXEC elsewhere in the process.
  const int leaky = ::dup(STDOUT_FILENO);
  ASSERT_GE(leaky, 0);
  auto child = Shell("cd /proc/self/fd && echo *");
  auto out = ReadAll(*child.Stdout());
  ::close(leaky);
  ASSERT_TRUE(out);
  // The shell expands the glob itself; the listing of the directory it opened
  // for that shows as one more descriptor at most.
  EXPECT_TRUE(*out == "0 1 2\n" || *out == "0 1 2 3\n") << *out;
}

TEST(ProcessTest, CancelKillsChildThatNeverEnds) {
  Context ctx;
  // The line shows the child running, so the cancel meets a live child.
  auto child = Shell("echo $$; exec sleep infinity", ctx.Token());
  const auto pid = ReadLine(*child.Stdout());
  ASSERT_TRUE(pid) << "the child never started";
  EXPECT_EQ(*pid, std::to_string(child.Pid()));
  ctx.Cancel();
  auto status = WaitEnd(child);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->Signal, SIGKILL);
  EXPECT_FALSE(Exists(child.Pid()));
  auto out = ReadAll(*child.Stdout());
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "");
}

TEST(ProcessTest, ManySpawnsLeaveNoZombiesAndNoDescriptors) {
  const std::size_t fdsBefore = OpenFdCount();
  {
    Context ctx;
    std::vector<ChildProcess> kept;
    for (int i = 0; i < 20; ++i) {
      // Ends on its own, output never read, handle dropped at once.
      (void)Shell("echo done");
      // Runs until the token ends it; the handle is dropped first.
      (void)MustSpawn(ctx.Token(), {"/bin/sleep", "infinity"});
      // Killed through its handle and waited for.
      kept.push_back(MustSpawn({}, {"/bin/sleep", "infinity"}, SpawnOptions{.PipeStdin = true}));
      kept.back().Kill();
    }
    for (auto& child : kept) EXPECT_EQ(WaitEnd(child).value_or(ExitStatus{}).Signal, SIGKILL);
    ctx.Cancel();
  }
  ExpectAllChildrenReaped();
  EXPECT_EQ(OpenFdCount(), fdsBefore);
}

TEST(ProcessTest, RunReportsExitStatusEvenWhenInputIsNotRead) {
  const std::vector<std::uint8_t> input(2 << 20, 'x');
  struct Case {
    std::string script;
    std::string out;
    int code;
  };
  const Case cases[] = {
      {"head -c 3; exit 5", "xxx", 5},  // stops reading early
      {"echo ignored-input", "ignored-input\n", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    const Deadline deadline;
    auto result = quorinth::Run(deadline.Token(), "/bin/sh", {"-c", c.script}, input);
    ASSERT_TRUE(result) << result.error().Message();
    EXPECT_EQ(std::string(result->Stdout.begin(), result->Stdout.end()), c.out);
    EXPECT_EQ(result->Status.Code, c.code);
  }
}

TEST(ProcessTest, RunIsCancelledWithItsChild) {
  testing::LineFifo started;
  ASSERT_TRUE(started.Ready());
  // The thread's own token is the cancel (also on the way out of a failed check).
  Result<RunResult> result = RunResult{};
  std::jthread runner([&](std::stop_token cancel) {
    result = quorinth::Run(cancel, "/bin/sh", {"-c", "echo $$ > \"$0\"; exec sleep infinity", started.Path()});
  });
  // Cancelled only once the child runs: a cancel before the start would end
  // Run without a child to kill.
  const auto pid = started.ReadLine();
  ASSERT_TRUE(pid) << "the child never started";
  runner.request_stop();
  testing::JoinWithin(runner, "Run after its cancel");
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().Is(kCancelled));
  // Run returns only once its child is reaped.
  EXPECT_FALSE(Exists(static_cast<ProcessId>(std::stoul(*pid))));
  ExpectAllChildrenReaped();
}

TEST(ProcessTest, UnstartableProgramIsAnErrorNamingIt) {
  const auto dir = std::filesystem::temp_directory_path() / ("process_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto notExecutable = (dir / "plain-file").string();
  std::ofstream(notExecutable) << "#!/bin/sh\n";
  ::chmod(notExecutable.c_str(), 0644);
  // (A missing program is a case of every platform: process_contract_test.cpp.)
  for (const auto& program : {notExecutable}) {
    SCOPED_TRACE(program);
    auto child = ChildProcess::Spawn({}, program, {});
    ASSERT_FALSE(child);
    EXPECT_NE(child.error().Message().find(program), std::string::npos) << child.error().Message();
    const Deadline deadline;
    auto run = quorinth::Run(deadline.Token(), program, {}, {});
    ASSERT_FALSE(run);
    EXPECT_NE(run.error().Message().find(program), std::string::npos);
  }
  std::filesystem::remove_all(dir);
  // A start that failed leaves nothing to reap either.
  ExpectAllChildrenReaped();
}

}  // namespace
}  // namespace quorinth
