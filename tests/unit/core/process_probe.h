#pragma once

#include <chrono>

#include "core/process.h"

namespace quorinth::testing {

// Waits, at most `within`, until no process with this id runs any more; true
// when it is gone (or was never there). On Windows this waits on a handle of
// the process, which is signalled once it has ended.
bool WaitUntilGone(ProcessId pid, std::chrono::milliseconds within);

}  // namespace quorinth::testing
