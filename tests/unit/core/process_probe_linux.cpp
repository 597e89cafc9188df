/*
 * Waits for a process to end through a pidfd, which poll reports readable once the process has
 * exited.
 */
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "process_probe.h"

namespace quorinth::testing {

bool WaitUntilGone(ProcessId pid, std::chrono::milliseconds within) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  // ESRCH means no such process, which counts as gone. Any other open failure counts as not gone.
  if (fd < 0) return errno == ESRCH;
  pollfd watch{fd, POLLIN, 0};
  const bool gone = ::poll(&watch, 1, static_cast<int>(within.count())) == 1;
  ::close(fd);
  return gone;
}

}  // namespace quorinth::testing
