#include "core/process.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"

namespace quorinth {
namespace {

Result<std::string> ReadAll(ReadStream& stream) {
  std::string out;
  std::vector<std::uint8_t> buffer(4096);
  for (;;) {
    auto n = stream.Read(buffer);
    if (!n) return Fail(std::move(n.error()));
    if (*n == 0) return out;
    out.append(reinterpret_cast<const char*>(buffer.data()), *n);
  }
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

TEST(ProcessTest, CatEchoesStdinAndEndsWithIt) {
  auto cat = MustSpawn({}, {"/bin/cat"}, SpawnOptions{.PipeStdin = true});
  const std::string text = "hello through cat\n";
  ASSERT_EQ(::send(cat.StdinFd(), text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
  cat.CloseStdin();
  auto out = ReadAll(*cat.Stdout());
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(*out, text);
  auto status = cat.Wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->Success());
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
    auto status = child.Wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->Signal, c.signal);
    if (c.signal == 0) {
      EXPECT_EQ(status->Code, c.code);
    }
  }
  EXPECT_EQ((ExitStatus{.Code = 3, .Signal = 0}.ToString()), "exit status 3");
  EXPECT_EQ((ExitStatus{.Code = -1, .Signal = SIGKILL}.ToString()), "killed by signal SIGKILL");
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
  auto child = MustSpawn(ctx.Token(), {"/bin/sleep", "infinity"});
  ctx.Cancel();
  auto status = child.Wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->Signal, SIGKILL);
  auto out = ReadAll(*child.Stdout());
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "");
}

TEST(ProcessTest, CancelledTokenStartsNothing) {
  Context ctx;
  ctx.Cancel();
  auto child = ChildProcess::Spawn(ctx.Token(), "/bin/true", {});
  ASSERT_FALSE(child);
  EXPECT_TRUE(child.error().Is(kCancelled));
}

TEST(ProcessTest, CloseWakesPendingRead) {
  Context ctx;
  auto child = MustSpawn(ctx.Token(), {"/bin/sleep", "infinity"});
  auto out = child.Stdout();
  Event reading;
  Result<std::size_t> got = 0;
  std::jthread reader([&] {
    std::vector<std::uint8_t> buffer(16);
    reading.Set();
    got = out->Read(buffer);
  });
  reading.Wait();
  out->Close();
  reader.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(kClosed));
  std::vector<std::uint8_t> buffer(16);
  EXPECT_FALSE(out->Read(buffer));
  EXPECT_FALSE(out->HasPending());
  ctx.Cancel();
  EXPECT_TRUE(child.Wait());
}

TEST(ProcessTest, HasPendingTellsWhetherReadWouldBlock) {
  Context ctx;
  auto child = Shell("printf abc; exec sleep infinity", ctx.Token());
  auto out = child.Stdout();
  std::vector<std::uint8_t> one(1);
  ASSERT_EQ(out->Read(one).value_or(0), 1U);  // waits for the burst
  EXPECT_TRUE(out->HasPending());
  std::vector<std::uint8_t> rest(16);
  ASSERT_EQ(out->Read(rest).value_or(0), 2U);
  EXPECT_FALSE(out->HasPending());
  ctx.Cancel();
  EXPECT_TRUE(child.Wait());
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
    for (auto& child : kept) EXPECT_EQ(child.Wait().value_or(ExitStatus{}).Signal, SIGKILL);
    ctx.Cancel();
  }
  ASSERT_TRUE(WaitAllChildrenReaped());
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  EXPECT_EQ(OpenFdCount(), fdsBefore);
}

TEST(ProcessTest, RunMovesLargeInputAndOutputAtOnce) {
  std::vector<std::uint8_t> input(4 << 20);
  std::mt19937 random(7);
  for (auto& b : input) b = static_cast<std::uint8_t>(random());
  auto result = quorinth::Run({}, "/bin/cat", {}, input);
  ASSERT_TRUE(result) << result.error().Message();
  EXPECT_TRUE(result->Status.Success());
  EXPECT_TRUE(result->Stdout == input);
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
    auto result = quorinth::Run({}, "/bin/sh", {"-c", c.script}, input);
    ASSERT_TRUE(result) << result.error().Message();
    EXPECT_EQ(std::string(result->Stdout.begin(), result->Stdout.end()), c.out);
    EXPECT_EQ(result->Status.Code, c.code);
  }
}

TEST(ProcessTest, RunIsCancelledWithItsChild) {
  Context ctx;
  Result<RunResult> result = RunResult{};
  std::jthread runner([&] { result = quorinth::Run(ctx.Token(), "/bin/sleep", {"infinity"}); });
  ctx.Cancel();
  runner.join();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().Is(kCancelled));
  EXPECT_TRUE(WaitAllChildrenReaped());
}

TEST(ProcessTest, UnstartableProgramIsAnErrorNamingIt) {
  const auto dir = std::filesystem::temp_directory_path() / ("process_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto notExecutable = (dir / "plain-file").string();
  std::ofstream(notExecutable) << "#!/bin/sh\n";
  ::chmod(notExecutable.c_str(), 0644);
  const std::string missing = (dir / "no-such-program").string();

  for (const auto& program : {missing, notExecutable}) {
    SCOPED_TRACE(program);
    auto child = ChildProcess::Spawn({}, program, {});
    ASSERT_FALSE(child);
    EXPECT_NE(child.error().Message().find(program), std::string::npos) << child.error().Message();
    auto run = quorinth::Run({}, program, {}, {});
    ASSERT_FALSE(run);
    EXPECT_NE(run.error().Message().find(program), std::string::npos);
  }
  std::filesystem::remove_all(dir);
  // A start that failed leaves nothing to reap either.
  ASSERT_TRUE(WaitAllChildrenReaped());
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

}  // namespace
}  // namespace quorinth
