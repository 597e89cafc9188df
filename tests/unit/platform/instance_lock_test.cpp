// The single-instance lock of the Windows shell: the running instance and the
// later starts are lock acquisitions in this process, or the helper program
// started as a process of its own.

#include <windows.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <system_error>
#include <vector>

#include "core/context.h"
#include "core/wide_text.h"
#include "platform/single_instance.h"
#include "support/deadline.h"
#include "win_test_support.h"

namespace quorinth::platform {
namespace {

using quorinth::testing::Deadline;
using testing::HandOvers;
using testing::NewInstanceId;

// The default working directory is only a value to compare, never used as a path.
SecondInstanceData Start(std::vector<std::string> args, std::string workingDirectory = "C:\\somewhere") {
  return SecondInstanceData{.args = std::move(args), .workingDirectory = std::move(workingDirectory)};
}

// Each test has a fresh id, so tests never meet each other's lock, and a deadline whose token
// bounds every wait.
class InstanceLockTest : public ::testing::Test {
 protected:
  // A start that holds the lock; it fails the test when it handed over instead.
  std::unique_ptr<InstanceLock> Hold(HandOverHandler onHandOver) {
    auto lock = AcquireInstanceLock(id_, Start({}), std::move(onHandOver));
    if (!lock) {
      ADD_FAILURE() << lock.error().Message();
      return nullptr;
    }
    // A null lock means this start handed over to an instance that was already running, instead of
    // taking the lock.
    EXPECT_NE(*lock, nullptr) << "the first start handed over to nobody";
    return *std::move(lock);
  }

  // A later start: true when it handed over.
  bool HandOver(const SecondInstanceData& start) {
    auto lock = AcquireInstanceLock(id_, start, {});
    if (!lock) {
      ADD_FAILURE() << lock.error().Message();
      return false;
    }
    // A non-null lock means this start took the lock itself; that lock is released when the
    // pointer goes at return.
    return *lock == nullptr;
  }

  std::string id_ = NewInstanceId();
  Deadline deadline_;
};

struct HandOverCase {
  const char* name;
  SecondInstanceData start;
};

void PrintTo(const HandOverCase& c, std::ostream* out) {
  *out << c.name;
}

class InstanceLockHandOverTest : public InstanceLockTest, public ::testing::WithParamInterface<HandOverCase> {};

TEST_P(InstanceLockHandOverTest, ReachesTheRunningInstanceAsItWasStarted) {
  HandOvers handOvers;
  const auto running = Hold(handOvers.Handler());
  ASSERT_NE(running, nullptr);

  ASSERT_TRUE(HandOver(GetParam().start));
  const auto received = handOvers.Next(deadline_.Token());
  ASSERT_TRUE(received) << "nothing was handed over";
  // The handed-over data must come back equal in every field, arguments and working directory
  // alike.
  EXPECT_EQ(*received, GetParam().start);
}

INSTANTIATE_TEST_SUITE_P(
    Starts, InstanceLockHandOverTest,
    ::testing::Values(
        HandOverCase{"NoArguments", Start({})},
        HandOverCase{"CallbackURL", Start({"quorinth://auth/callback?code=abc&state=xyz"})},
        HandOverCase{"ArgumentsWithBlanksQuotesAndEmpty", Start({"--flag", "two words", "a \"quoted\" one", ""})},
        HandOverCase{"NonAsciiText", Start({"\xC3\xBC\x6E\xC3\xAF \xE2\x9C\x93"}, "C:\\Benutzer\\J\xC3\xBCrgen")},
        // More than the pipe's buffer: the message arrives in several reads.
        HandOverCase{"LongerThanOneRead", Start({std::string(150'000, 'x'), "after"})}),
    [](const ::testing::TestParamInfo<HandOverCase>& tested) { return std::string(tested.param.name); });

TEST_F(InstanceLockTest, LaterStartsAreNotHeldUpByABusyHandlerAndArriveInOrder) {
  Event release;
  Event firstArrived;
  HandOvers handOvers;
  // The handler records the start, signals that it arrived, then blocks until released, so the
  // first start stays in the handler while the others are sent.
  const auto running = Hold([&, record = handOvers.Handler()](const SecondInstanceData& start) {
    record(start);
    firstArrived.Set();
    release.Wait(deadline_.Token());
  });
  ASSERT_NE(running, nullptr);

  // Each returns while the handler still holds the first one.
  for (const char* arg : {"1", "2", "3", "4"}) ASSERT_TRUE(HandOver(Start({arg}))) << arg;
  // Released only after the first start has reached the handler, so the blocked handler really
  // overlaps the later starts.
  ASSERT_TRUE(firstArrived.Wait(deadline_.Token()));
  release.Set();
  // The starts must arrive in the order they were sent, 1 to 4.
  for (const char* arg : {"1", "2", "3", "4"}) {
    const auto received = handOvers.Next(deadline_.Token());
    ASSERT_TRUE(received) << "start " << arg << " was lost";
    EXPECT_EQ(received->args, std::vector<std::string>{arg});
  }
}

TEST_F(InstanceLockTest, TheLockIsHeldPerIdUntilReleased) {
  auto first = Hold({});
  ASSERT_NE(first, nullptr);
  const std::string otherId = NewInstanceId();
  // A different id gets a lock of its own, even while the first id's lock is held.
  auto other = AcquireInstanceLock(otherId, Start({}), {});
  ASSERT_TRUE(other) << other.error().Message();
  EXPECT_NE(*other, nullptr) << "another id's lock is taken by this one";

  // Releasing the first lock must let the same id be taken again.
  first.reset();
  EXPECT_NE(Hold({}), nullptr) << "a released lock could not be taken again";
}

TEST_F(InstanceLockTest, AnIdThatIsNoGuidIsRefused) {
  // An empty id, a path-like id and plain text are each refused with the same message format.
  for (const char* id : {"", "..\\..\\pipe\\other", "not a guid"}) {
    auto lock = AcquireInstanceLock(id, Start({}), {});
    ASSERT_FALSE(lock) << "took a lock for \"" << id << "\"";
    EXPECT_EQ(lock.error().Message(), fmt::format("the single-instance id \"{}\" is not a GUID", id));
  }
}

// Creates the directory on construction and removes it with all its contents on destruction; the
// error_code form keeps the destructor from throwing.
class TempDir {
 public:
  explicit TempDir(const std::wstring& name) : path_(std::filesystem::temp_directory_path() / name) {
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

TEST_F(InstanceLockTest, ALaterProcessHandsOverItsCommandLineAndWorkingDirectory) {
  // Sets QUORINTH_TEST_INSTANCE_ID for the helper, which reads the lock id from it.
  const testing::ScopedInstanceIdVariable variable(id_);
  // The name holds ü, so the handed-over working directory must survive as UTF-8; the id keeps the
  // name unique per test.
  const TempDir directory(L"quorinth-lock-\u00fc-" + std::wstring(id_.begin(), id_.end()));
  HandOvers handOvers;
  const auto running = Hold(handOvers.Handler());
  ASSERT_NE(running, nullptr);

  // The command line mixes a quoted URL holding ü, a quoted argument with a blank and a plain one;
  // the expected args show the quotes stripped and ü as UTF-8 bytes.
  const auto exitCode = testing::RunProgram(
      testing::HelperPath(), L"\"quorinth://auth/callback?code=a&state=\u00fc\" \"two words\" plain", directory.Path(),
      deadline_.Token());
  ASSERT_EQ(exitCode, std::optional<DWORD>(0)) << "0: handed over, 3: took the lock, 2: failed";

  const auto received = handOvers.Next(deadline_.Token());
  ASSERT_TRUE(received) << "nothing was handed over";
  EXPECT_EQ(received->args, (std::vector<std::string>{"quorinth://auth/callback?code=a&state=\xC3\xBC", "two words",
                                                      "plain"}));
  // The wide path is narrowed to UTF-8 before the comparison.
  EXPECT_EQ(received->workingDirectory, Narrow(directory.Path().native()));
}

TEST_F(InstanceLockTest, AProcessThatEndsLetsGoOfTheLock) {
  const testing::ScopedInstanceIdVariable variable(id_);
  // Nobody runs: the helper takes the lock itself, and it goes with the process.
  ASSERT_EQ(testing::RunProgram(testing::HelperPath(), L"", {}, deadline_.Token()), std::optional<DWORD>(3));
  // Holding the lock here succeeds only because the helper's lock went when its process ended.
  EXPECT_NE(Hold({}), nullptr);
}

}  // namespace
}  // namespace quorinth::platform
