// A child for the process tests, built for the platform under test, so the
// same cases run on Linux and on Windows without a shell:
//   print TEXT [CODE]      TEXT on standard output, exit CODE (0)
//   complain TEXT CODE     TEXT on standard error, exit CODE
//   cat                    standard input copied to standard output
//   pid-and-block          its own process id and a line break, then waits forever
//   host                   starts a "pid-and-block" child of its own, prints that
//                          child's id and a line break, then waits forever

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <string_view>

#include "child_helper_stdio.h"
#include "core/dynlib.h"
#include "core/process.h"

namespace {

[[noreturn]] void BlockForever() {
  std::promise<void> never;
  never.get_future().wait();
  std::abort();
}

void Write(std::FILE* to, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), to);
  std::fflush(to);
}

}  // namespace

int main(int argc, char** argv) {
  quorinth::testing::BinaryStdio();
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "print" && argc > 2) {
    Write(stdout, argv[2]);
    return argc > 3 ? std::atoi(argv[3]) : 0;
  }
  if (mode == "complain" && argc > 3) {
    Write(stderr, argv[2]);
    return std::atoi(argv[3]);
  }
  if (mode == "cat") {
    char buffer[65536];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, stdin)) > 0) std::fwrite(buffer, 1, n, stdout);
    std::fflush(stdout);
    return 0;
  }
  if (mode == "pid-and-block") {
    Write(stdout, std::to_string(quorinth::CurrentProcessId()) + "\n");
    BlockForever();
  }
  if (mode == "host") {
    auto dir = quorinth::ExecutableDir();
    if (!dir) return 70;
    const auto self = *dir / std::filesystem::path(argv[0]).filename();
    auto child = quorinth::ChildProcess::Spawn({}, self.string(), {"pid-and-block"});
    if (!child) {
      Write(stderr, child.error().Message());
      return 71;
    }
    Write(stdout, std::to_string(child->Pid()) + "\n");
    BlockForever();
  }
  Write(stderr, "usage: child_helper print|complain|cat|pid-and-block|host ...\n");
  return 64;
}
