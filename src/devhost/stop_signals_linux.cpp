/*
 * Blocks SIGINT and SIGTERM in the caller, so threads started later inherit the mask, and one
 * thread claims the first signal through sigwait.
 */
#include <signal.h>

#include "core/log.h"
#include "devhost/stop_signals.h"

namespace quorinth::devhost {

std::jthread CancelOnStopSignal(Context& ctx) {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  return std::jthread([&ctx, signals] {
    int received = 0;
    sigwait(&signals, &received);
    log::Print("Stopping");
    ctx.Cancel();
  });
}

}  // namespace quorinth::devhost
