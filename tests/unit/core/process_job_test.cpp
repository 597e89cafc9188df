// Windows binds every child to the life of the process that started it (a
// job object that kills its processes when its last handle closes). Linux
// children are bound by their token alone, so this case is Windows's.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/dynlib.h"
#include "core/process.h"
#include "process_probe.h"
#include "support/deadline.h"

namespace quorinth {
namespace {

TEST(ProcessJobTest, ChildrenDieWithTheProcessThatStartedThem) {
  auto dir = ExecutableDir();
  ASSERT_TRUE(dir);
  // A helper that plays the host: it starts a child of its own and reports
  // its id. Killing the helper must take that grandchild along.
  Context ctx;
  auto host = ChildProcess::Spawn(ctx.Token(), (*dir / QUORINTH_CHILD_HELPER_NAME).string(), {"host"},
                                  SpawnOptions{.KeepStderrTail = true});
  ASSERT_TRUE(host) << host.error().Message();
  auto out = host->Stdout();
  const testing::Deadline deadline;
  std::stop_callback giveUp(deadline.Token(), [&out] { out->Close(); });
  std::string line;
  std::uint8_t c = 0;
  while (out->Read({&c, 1}).value_or(0) == 1 && c != '\n') line += static_cast<char>(c);
  ASSERT_FALSE(line.empty()) << "the helper never started its child";
  const auto grandchild = static_cast<ProcessId>(std::stoul(line));
  EXPECT_FALSE(testing::WaitUntilGone(grandchild, std::chrono::milliseconds(0))) << "the grandchild is not running";

  ctx.Cancel();  // the host dies the hard way: no chance to clean up
  ASSERT_TRUE(host->Wait(deadline.Token()));
  EXPECT_TRUE(testing::WaitUntilGone(grandchild, std::chrono::seconds(10)))
      << "process " << grandchild << " outlived the process that started it";
}

}  // namespace
}  // namespace quorinth
