#pragma once

#include "core/error.h"

namespace quorinth {

// Puts the calling thread behind every thread of normal priority, so that
// background work (text recognition, key-frame snapshots) takes only the CPU
// time that capture, encoding and the WebRTC stack leave over. Only the
// calling thread changes; threads and child processes it starts later inherit
// the lower priority where the platform passes it on (Linux does). The work
// runs correctly either way: a failure is worth a warning, not a stop.
[[nodiscard]] Status LowerCurrentThreadPriority();

}  // namespace quorinth
