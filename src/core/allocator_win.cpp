#include "core/allocator.h"

namespace quorinth {

// The C runtime allocates from the one process heap, whose low-fragmentation
// front end is on by default and which decommits large free blocks by itself:
// there are no per-thread arenas to cap and nothing parked to give back.
Status ConfigureAllocator() {
  return {};
}

void ReleaseFreeMemory() {}

}  // namespace quorinth
