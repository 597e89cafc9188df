#include <malloc.h>

#include "core/allocator.h"

namespace quorinth {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitizerAllocator = true;
#else
constexpr bool kSanitizerAllocator = false;
#endif

// The host's busy threads are few and small blocks come from each thread's
// own cache without the arena's lock, so two arenas cost no measurable time.
// Capping the arenas is what makes the memory bounded; it does not bring
// down what they keep, which is what ReleaseFreeMemory is for. (Mapping every
// big block on its own, M_MMAP_THRESHOLD, bounded it too, but recognition
// then faulted its tensors in afresh on every call: 5-20 % slower.)
constexpr int kArenaMax = 2;

}  // namespace

Status ConfigureAllocator() {
  if constexpr (kSanitizerAllocator) return {};
  if (mallopt(M_ARENA_MAX, kArenaMax) != 1) return Fail(Errorf("mallopt(M_ARENA_MAX, {}) refused", kArenaMax));
  return {};
}

void ReleaseFreeMemory() {
  // Only tells whether anything was released.
  if constexpr (!kSanitizerAllocator) malloc_trim(0);
}

}  // namespace quorinth
