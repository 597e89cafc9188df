// Plays a later start of the program for the shell tests.
//
//   shell_second_instance handover INSTANCE_ID DIR ARGS...
//     runs the shell from DIR with ARGS; exits 0 when it handed over and
//     returned without a window, 3 when it opened a window of its own, 2 when
//     the shell failed (its error on standard output).
//   shell_second_instance nodisplay
//     runs the shell without a display; prints the shell's error and exits 1,
//     or exits 0 when the shell did not fail.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "support/glib_sanitizer_hooks.h"
#include "platform/shell.h"

namespace {

quorinth::Status Run(std::string instanceId, std::vector<char*> argv) {
  quorinth::platform::ShellOptions options;
  options.title = "second instance";
  options.width = 200;
  options.height = 100;
  options.instanceId = std::move(instanceId);
  options.onStartup = [](std::shared_ptr<quorinth::platform::Shell>) { std::_Exit(3); };
  argv.push_back(nullptr);
  return quorinth::platform::RunShell(std::move(options), static_cast<int>(argv.size()) - 1, argv.data());
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.size() >= 3 && args[0] == "handover") {
    if (chdir(argv[3]) != 0) return 4;
    std::vector<char*> shellArgv{argv[0]};
    for (int i = 4; i < argc; ++i) shellArgv.push_back(argv[i]);
    const auto status = Run(argv[2], shellArgv);
    if (!status) {
      std::printf("%s\n", status.error().Message().c_str());
      return 2;
    }
    return 0;
  }
  if (args.size() == 1 && args[0] == "nodisplay") {
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    const auto status = Run("00000000-0000-0000-0000-000000000000", {argv[0]});
    if (!status) {
      std::printf("%s\n", status.error().Message().c_str());
      return 1;
    }
    return 0;
  }
  std::fprintf(stderr, "usage: %s handover INSTANCE_ID DIR ARGS... | nodisplay\n", argv[0]);
  return 64;
}
