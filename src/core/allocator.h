#pragma once

#include "core/error.h"

namespace quorinth {

// The C allocator in a host whose sessions each start threads of their own,
// and whose text recognition works through tensors of many megabytes on one
// of them. Left to its defaults, glibc gives each new thread a new arena (up
// to eight per core) and keeps what is freed there for later use by that
// arena, so every session parks its recognition working set in another arena
// and the resident size climbs for the first dozens of sessions.

// Caps the arenas, so the threads of the next session reuse the memory of the
// last. Call first thing in main, before any thread starts. Sanitizer builds
// keep the sanitizer's allocator as it is.
[[nodiscard]] Status ConfigureAllocator();

// Returns the pages of freed blocks to the system. For the end of work whose
// memory will not be wanted again soon (a session's recognition): between
// sessions the host is idle, maybe for hours.
void ReleaseFreeMemory();

}  // namespace quorinth
