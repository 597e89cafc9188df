#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/thread_priority.h"

namespace quorinth {

Status LowerCurrentThreadPriority() {
  // SCHED_IDLE runs the thread only when nothing else wants the core, which
  // nice 19 does not promise (a nice-19 thread still gets a small share
  // against busy normal threads). Every user may move a thread into it.
  const sched_param idle{.sched_priority = 0};
  const int refused = pthread_setschedparam(pthread_self(), SCHED_IDLE, &idle);
  if (refused == 0) return {};
  // Some sandboxes refuse scheduling policies but leave niceness alone. On
  // Linux a thread id names one thread here, not the whole process.
  if (setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 19) == 0) return {};
  const int niceError = errno;
  return Fail(Errorf("could not lower the thread's priority: SCHED_IDLE: {}; nice 19: {}", std::strerror(refused),
                     std::strerror(niceError)));
}

}  // namespace quorinth
