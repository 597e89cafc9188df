#pragma once

#include <thread>

#include "core/context.h"

namespace quorinth::devhost {

// Takes SIGINT and SIGTERM away from every thread started after this call and
// hands them to a thread of their own, which logs "Stopping" and cancels
// `ctx` when one arrives; so every other thread runs undisturbed and shutdown
// is an ordinary cancellation. Call it before any other thread starts. The
// returned thread ends with the first signal; `ctx` must outlive it.
std::jthread CancelOnStopSignal(Context& ctx);

}  // namespace quorinth::devhost
